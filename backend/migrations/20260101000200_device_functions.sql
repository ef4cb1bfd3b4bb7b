-- The agent's calls, made with the publishable key (role anon). Each is security definer with an empty
-- search_path: it reaches the tables that anon cannot, and only in the ways written here. A device is known only
-- by its token, whose SHA-256 digest is all that is stored.

create or replace function orvanta.device_for_token(p_token text) returns uuid
language plpgsql stable set search_path = '' as $$
declare
  v_hash bytea := orvanta.token_hash(p_token);
  v_id uuid;
begin
  select d.id into v_id from public.devices d where d.token_hash = v_hash;
  return v_id;
end
$$;

-- A fresh six-digit code for a Mac that wants to pair, valid for 10 minutes (the agent gives up after nine).
create or replace function public.start_pairing(p_device_name text, p_platform text, p_claim_token_hash text)
returns text
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_now timestamptz := orvanta.now();
  v_code text;
  v_id bigint;
begin
  if p_claim_token_hash is null or p_claim_token_hash !~ '^[0-9a-f]{64}$' then
    raise exception 'invalid claim token hash';
  end if;
  if coalesce(p_device_name, '') = '' or coalesce(p_platform, '') = '' then
    raise exception 'invalid device name or platform';
  end if;
  if pg_catalog.char_length(p_device_name) > 200 then  -- the Mac's computer name
    raise exception 'device_name_too_long';
  end if;
  if pg_catalog.char_length(p_platform) > 64 then
    raise exception 'platform_too_long';
  end if;
  -- A million codes make a second draw rare; the unique index settles two pairings that draw the same one.
  for attempt in 1..20 loop
    v_code := orvanta.random_code();
    update public.pairing_codes p set state = 'expired'
     where p.code = v_code and p.state = 'waiting' and p.expires_at <= v_now;
    insert into public.pairing_codes (code, claim_token_hash, device_name, platform, created_at, expires_at)
    values (v_code, p_claim_token_hash, p_device_name, p_platform, v_now, v_now + interval '10 minutes')
    on conflict (code) where state = 'waiting' do nothing
    returning id into v_id;
    if v_id is not null then
      return v_code;
    end if;
  end loop;
  raise exception 'no free pairing code' using errcode = 'XX000';
end
$$;

-- Empty until an owner claims the code; then, once, the device's id and its freshly made token; empty again
-- afterwards, for a wrong claim token hash and for an unknown code.
create or replace function public.check_pairing(p_code text, p_claim_token_hash text)
returns table (device_id uuid, device_token text)
language plpgsql volatile security definer set search_path = '' rows 1 as $$
declare
  v_pairing bigint;
  v_device uuid;
  v_token text;
begin
  -- The row lock makes a second, concurrent check wait and then find the code delivered.
  select p.id, p.device_id into v_pairing, v_device
    from public.pairing_codes p
   where p.code = p_code and p.claim_token_hash = p_claim_token_hash and p.state = 'claimed'
   order by p.id desc
   limit 1
   for update;
  if v_pairing is null then
    return;
  end if;
  v_token := pg_catalog.encode(extensions.gen_random_bytes(32), 'hex');
  update public.devices d set token_hash = orvanta.token_hash(v_token), token_issued_at = orvanta.now()
   where d.id = v_device;
  update public.pairing_codes p set state = 'delivered' where p.id = v_pairing;
  device_id := v_device;
  device_token := v_token;
  return next;
end
$$;

create or replace function public.device_offline(p_device_token text) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_hash bytea := orvanta.token_hash(p_device_token);
begin
  update public.devices d set offline = true where d.token_hash = v_hash;
end
$$;

-- True and presence recorded; false for a token the backend does not know (the agent unpairs after two).
create or replace function public.device_heartbeat(p_device_token text, p_remote_enabled boolean,
                                                   p_keep_awake_until timestamptz, p_app_version text,
                                                   p_keep_awake_lid_closed boolean)
returns boolean
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_hash bytea := orvanta.token_hash(p_device_token);
  v_now timestamptz := orvanta.now();
begin
  if pg_catalog.char_length(p_app_version) > 64 then
    raise exception 'app_version_too_long';
  end if;
  update public.devices d
     set last_seen_at = v_now, offline = false, remote_enabled = coalesce(p_remote_enabled, false),
         keep_awake_until = p_keep_awake_until, app_version = p_app_version,
         keep_awake_lid_closed = coalesce(p_keep_awake_lid_closed, false)
   where d.token_hash = v_hash;
  return found;
end
$$;

create or replace function public.device_self(p_device_token text) returns json
language plpgsql stable security definer set search_path = '' as $$
declare
  v_hash bytea := orvanta.token_hash(p_device_token);
  v_self json;
begin
  select pg_catalog.json_build_object('id', d.id, 'name', d.name, 'display_name', d.display_name) into v_self
    from public.devices d
   where d.token_hash = v_hash;
  return v_self;
end
$$;

-- The device's open commands, oldest first, at most 50. A command is handed out until it is completed or
-- cancelled, so a poll whose answer was lost loses nothing (the agent's journal refuses a second delivery).
-- Expiry is the agent's to judge: an expired command goes out unchanged.
create or replace function public.fetch_commands(p_device_token text) returns json
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_device uuid := orvanta.device_for_token(p_device_token);
  v_rows json;
begin
  if v_device is null then
    raise exception 'invalid_token';
  end if;
  -- The rows are locked oldest first, so two polls of one device (a retry while the first still runs) queue
  -- behind each other instead of deadlocking; a row that a concurrent completion changed while this poll waited
  -- for its lock is tested again and, completed meanwhile, not handed out.
  with handed as (
    update public.commands c set hand_outs = c.hand_outs + 1
     where c.id in (select q.id from public.commands q
                     where q.device_id = v_device and q.status = 'queued'
                     order by q.seq limit 50
                       for update)
       and c.status = 'queued'
    returning c.seq, c.id, c.action, c.payload, c.nonce, c.expires_at)
  select coalesce(pg_catalog.json_agg(pg_catalog.json_build_object(
                    'id', h.id, 'action', h.action, 'payload', h.payload, 'nonce', h.nonce,
                    'expires_at', orvanta.rfc3339(h.expires_at)) order by h.seq),
                  '[]'::json)
    into v_rows
    from handed h;
  return v_rows;
end
$$;

-- The agent's outcome. "failed" with "nonce_replay" for an open command is the agent saying it already holds it
-- (a delayed action waiting to fire): an acknowledgement, so the command becomes held and stops being handed
-- out. A final state never changes; a late outcome is accepted and ignored. The agent writes an outcome back once
-- and never again, so an error text longer than 2000 characters is cut rather than refused.
create or replace function public.complete_command(p_device_token text, p_command_id text, p_status text,
                                                   p_error text)
returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_device uuid;
  v_status text;
begin
  if p_status is null or p_status not in ('succeeded', 'failed') then
    raise exception 'invalid status';
  end if;
  v_device := orvanta.device_for_token(p_device_token);
  if v_device is null then
    raise exception 'invalid_token';
  end if;
  select c.status into v_status
    from public.commands c
   where c.id = orvanta.try_uuid(p_command_id) and c.device_id = v_device
     for update;
  if not found then
    raise exception 'unknown_command';
  end if;
  if v_status not in ('queued', 'held') then
    return;
  end if;
  if p_status = 'failed' and p_error = 'nonce_replay' then
    update public.commands c set status = 'held' where c.id = p_command_id::uuid;
  else
    update public.commands c
       set status = p_status, error = pg_catalog.left(p_error, 2000), completed_at = orvanta.now()
     where c.id = p_command_id::uuid;
  end if;
end
$$;

-- True when the command was open and is now cancelled; false when it was already final or is not this
-- device's.
create or replace function public.cancel_command(p_device_token text, p_command_id text) returns boolean
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_device uuid := orvanta.device_for_token(p_device_token);
begin
  if v_device is null then
    raise exception 'invalid_token';
  end if;
  update public.commands c set status = 'cancelled', completed_at = orvanta.now()
   where c.id = orvanta.try_uuid(p_command_id) and c.device_id = v_device and c.status in ('queued', 'held');
  return found;
end
$$;

revoke all on function orvanta.device_for_token(text) from public, anon, authenticated, service_role;
revoke all on function
  public.start_pairing(text, text, text),
  public.check_pairing(text, text),
  public.device_offline(text),
  public.device_heartbeat(text, boolean, timestamptz, text, boolean),
  public.device_self(text),
  public.fetch_commands(text),
  public.complete_command(text, text, text, text),
  public.cancel_command(text, text)
  from public, anon, authenticated, service_role;
grant execute on function
  public.start_pairing(text, text, text),
  public.check_pairing(text, text),
  public.device_offline(text),
  public.device_heartbeat(text, boolean, timestamptz, text, boolean),
  public.device_self(text),
  public.fetch_commands(text),
  public.complete_command(text, text, text, text),
  public.cancel_command(text, text)
  to anon;
