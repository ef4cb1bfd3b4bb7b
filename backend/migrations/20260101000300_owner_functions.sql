-- The owner's side, for a signed-in dashboard user (role authenticated, auth.uid()). Reads go straight to
-- public.owner_devices, public.commands and public.support_tickets under row-level security; these functions
-- are the writes. All but the claim run with the caller's rights, so the same policies bound them.

-- Claims a pairing code for the signed-in owner: {"device_id": …, "error": null} or {"device_id": null,
-- "error": "unknown_code" | "code_expired" | "already_claimed" | "too_many_attempts"}. Refusals are answers
-- rather than exceptions so that they are recorded: ten refusals of one owner within 10 minutes stop that owner's
-- claims, and a hundred refusals of all owners together stop everyone's, for the rest of the window. That keeps
-- anyone, with one account or many throwaway ones, from walking the million codes to capture another person's
-- Mac; a stop for everyone is the price of the second limit. A code longer than 32 characters raises
-- "code_too_long".
create or replace function public.claim_pairing_code(p_code text) returns json
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_owner uuid := auth.uid();
  v_now timestamptz := orvanta.now();
  v_pairing record;
  v_refusal text;
  v_device uuid;
begin
  if v_owner is null then
    raise exception 'not_authenticated' using errcode = '42501';
  end if;
  if pg_catalog.char_length(p_code) > 32 then
    raise exception 'code_too_long';
  end if;
  -- Claims queue behind one another until they commit, so that no two of them count the same refusals and both
  -- pass a limit (sixty claims at once once did). Claims are a person's rare act; one lock for all costs nothing.
  perform pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtextextended('orvanta.claim_pairing_code', 0));
  if (select count(*) from orvanta.claim_failures f
       where f.owner_id = v_owner and f.at > v_now - interval '10 minutes') >= 10
     or (select count(*) from orvanta.claim_failures f where f.at > v_now - interval '10 minutes') >= 100 then
    return pg_catalog.json_build_object('device_id', null, 'error', 'too_many_attempts');
  end if;
  -- The row lock makes concurrent claims of one code queue up: the first wins, the rest find it claimed.
  select p.id, p.device_name, p.platform, p.state, p.expires_at into v_pairing
    from public.pairing_codes p
   where p.code = pg_catalog.btrim(p_code, E' \t\r\n')
   order by p.id desc
   limit 1
   for update;
  if not found then
    v_refusal := 'unknown_code';
  elsif v_pairing.state = 'expired' or (v_pairing.state = 'waiting' and v_pairing.expires_at <= v_now) then
    v_refusal := 'code_expired';
  elsif v_pairing.state <> 'waiting' then
    v_refusal := 'already_claimed';
  end if;
  if v_refusal is not null then
    insert into orvanta.claim_failures (owner_id, at) values (v_owner, v_now);
    return pg_catalog.json_build_object('device_id', null, 'error', v_refusal);
  end if;
  insert into public.devices (owner_id, name, platform, claimed_at)
  values (v_owner, v_pairing.device_name, v_pairing.platform, v_now)
  returning id into v_device;
  update public.pairing_codes p set state = 'claimed', device_id = v_device, claimed_by = v_owner
   where p.id = v_pairing.id;
  return pg_catalog.json_build_object('device_id', v_device, 'error', null);
end
$$;

-- Sets the name device_self reports: a non-empty string (trimmed, at most 200 characters), or null to clear it.
create or replace function public.rename_device(p_device_id uuid, p_display_name text) returns json
language plpgsql volatile security invoker set search_path = '' as $$
declare
  v_name text := pg_catalog.btrim(p_display_name, E' \t\r\n');
begin
  if p_display_name is not null and v_name = '' then
    raise exception 'invalid_display_name';
  end if;
  if pg_catalog.char_length(v_name) > 200 then
    raise exception 'display_name_too_long';
  end if;
  update public.devices d set display_name = v_name where d.id = p_device_id;
  if not found then
    raise exception 'unknown_device';
  end if;
  return pg_catalog.json_build_object('id', p_device_id, 'display_name', v_name);
end
$$;

-- Queues a command: {"id", "nonce", "expires_at"}. Any action name of letters, digits and "_" is taken, so the
-- agent's answer to an unknown action can be tried; the expiry lies within 30 days either way. The payload's jsonb
-- text is at most 8192 bytes, a notification's title at most 200 characters and its body 2000.
create or replace function public.queue_command(p_device_id uuid, p_action text,
                                                p_payload jsonb default '{}'::jsonb,
                                                p_expires_in_secs integer default 300)
returns json
language plpgsql volatile security invoker set search_path = '' as $$
declare
  v_id uuid;
  v_nonce text;
  v_expires timestamptz;
begin
  if p_action is null or p_action !~ '^[A-Za-z0-9_]{1,64}$' then
    raise exception 'invalid_action';
  end if;
  if p_payload is not null and pg_catalog.jsonb_typeof(p_payload) <> 'object' then
    raise exception 'invalid_payload';
  end if;
  if pg_catalog.octet_length(p_payload::text) > 8192 then
    raise exception 'payload_too_long';
  end if;
  if p_action = 'send_notification' then
    if pg_catalog.jsonb_typeof(p_payload -> 'title') = 'string'
       and pg_catalog.char_length(p_payload ->> 'title') > 200 then
      raise exception 'title_too_long';
    end if;
    if pg_catalog.jsonb_typeof(p_payload -> 'body') = 'string'
       and pg_catalog.char_length(p_payload ->> 'body') > 2000 then
      raise exception 'body_too_long';
    end if;
  end if;
  if p_expires_in_secs is null or abs(p_expires_in_secs) > 30 * 86400 then
    raise exception 'invalid_expiry';
  end if;
  perform from public.devices d where d.id = p_device_id;
  if not found then
    raise exception 'unknown_device';
  end if;
  insert into public.commands (device_id, action, payload, expires_at)
  values (p_device_id, p_action, coalesce(p_payload, '{}'::jsonb),
          orvanta.now() + pg_catalog.make_interval(secs => p_expires_in_secs))
  returning id, nonce, expires_at into v_id, v_nonce, v_expires;
  return pg_catalog.json_build_object('id', v_id, 'nonce', v_nonce, 'expires_at', orvanta.rfc3339(v_expires));
end
$$;

-- The dashboard's Cancel. An open command is cancelled here, except a delayed lock or sleep that the Mac may
-- already hold: only the Mac can drop that one, so it is asked to through a "cancel_pending_lock" command naming
-- it, and the agent cancels both its pending action and this row. A delayed command that was never handed out
-- cannot be on the Mac and is cancelled here too. Answers {"outcome": "cancelled" | "already_final" |
-- "sent_to_device", "request_id": the cancel_pending_lock command's id or null}.
create or replace function public.withdraw_command(p_command_id uuid) returns json
language plpgsql volatile security invoker set search_path = '' as $$
declare
  v_command record;
  v_delay jsonb;
  v_request uuid;
begin
  select c.device_id, c.action, c.payload, c.status, c.hand_outs into v_command
    from public.commands c where c.id = p_command_id;
  if not found then
    raise exception 'unknown_command';
  end if;
  if v_command.status not in ('queued', 'held') then
    return pg_catalog.json_build_object('outcome', 'already_final', 'request_id', null);
  end if;
  v_delay := v_command.payload -> 'delay_secs';
  if v_command.action in ('lock', 'sleep', 'lock_sleep') and pg_catalog.jsonb_typeof(v_delay) = 'number'
     and v_delay::text::numeric > 0 and v_delay::text::numeric = trunc(v_delay::text::numeric) then
    -- hand_outs is raised in the same statement that hands a command out, so a poll racing this update either
    -- committed first (and the Mac is asked) or finds the row cancelled.
    update public.commands c set status = 'cancelled', completed_at = orvanta.now()
     where c.id = p_command_id and c.status = 'queued' and c.hand_outs = 0;
    if found then
      return pg_catalog.json_build_object('outcome', 'cancelled', 'request_id', null);
    end if;
    select c.id into v_request
      from public.commands c
     where c.device_id = v_command.device_id and c.action = 'cancel_pending_lock'
       and c.status in ('queued', 'held') and c.payload ->> 'command_id' = p_command_id::text
     limit 1;
    if v_request is null then
      insert into public.commands (device_id, action, payload, expires_at)
      values (v_command.device_id, 'cancel_pending_lock',
              pg_catalog.jsonb_build_object('command_id', p_command_id::text), orvanta.now() + interval '5 minutes')
      returning id into v_request;
    end if;
    return pg_catalog.json_build_object('outcome', 'sent_to_device', 'request_id', v_request);
  end if;
  update public.commands c set status = 'cancelled', completed_at = orvanta.now()
   where c.id = p_command_id and c.status in ('queued', 'held');
  return pg_catalog.json_build_object('outcome', case when found then 'cancelled' else 'already_final' end,
                                      'request_id', null);
end
$$;

revoke all on function
  public.claim_pairing_code(text),
  public.rename_device(uuid, text),
  public.queue_command(uuid, text, jsonb, integer),
  public.withdraw_command(uuid)
  from public, anon, authenticated, service_role;
grant execute on function
  public.claim_pairing_code(text),
  public.rename_device(uuid, text),
  public.queue_command(uuid, text, jsonb, integer),
  public.withdraw_command(uuid)
  to authenticated;
