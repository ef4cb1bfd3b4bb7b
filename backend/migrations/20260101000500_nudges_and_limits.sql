-- Nudges through Realtime, and limits on what anyone can make the backend store.
-- Re-runnable: functions are replaced, triggers dropped and made again.

-- ---- nudges ----
-- When something the agent should ask about changes, the database broadcasts an empty message on the device's
-- own topic: 'commands' when a command is queued or cancelled, 'device' when the device is renamed or removed.
-- The message carries nothing; the agent answers it by asking (fetch_commands, device_self, a heartbeat).
--
-- The topic is derived from the device token's digest, which only the device (from its token) and the database
-- know: 'device:' || hex(sha256('orvanta-nudge:' || hex(token_hash))). Nobody else can learn or guess it, and
-- devices paired before this migration get a topic without any new secret. Someone who did learn it could only
-- make the agent ask more often, which it does at most once per 2 s.
create or replace function orvanta.nudge_topic(p_token_hash bytea) returns text
language plpgsql immutable set search_path = '' as $$
begin
  if p_token_hash is null then
    return null;
  end if;
  return 'device:' || pg_catalog.encode(
    pg_catalog.sha256(pg_catalog.convert_to('orvanta-nudge:' || pg_catalog.encode(p_token_hash, 'hex'), 'UTF8')),
    'hex');
end
$$;

-- A nudge is a hint: a project without Realtime (or a failing send) must never fail the write that caused it.
create or replace function orvanta.nudge(p_token_hash bytea, p_event text) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_topic text := orvanta.nudge_topic(p_token_hash);
begin
  if v_topic is null then
    return;  -- claimed but the token not yet collected: no agent listens
  end if;
  begin
    perform realtime.send('{}'::jsonb, p_event, v_topic, false);
  exception when others then
    raise warning 'orvanta: nudge not sent: %', sqlerrm;
  end;
end
$$;

create or replace function orvanta.nudge_commands() returns trigger
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_hash bytea;
begin
  select d.token_hash into v_hash from public.devices d where d.id = new.device_id;
  perform orvanta.nudge(v_hash, 'commands');
  return null;
end
$$;

create or replace function orvanta.nudge_device() returns trigger
language plpgsql volatile security definer set search_path = '' as $$
begin
  perform orvanta.nudge(old.token_hash, 'device');
  return null;
end
$$;

drop trigger if exists commands_nudge_queued on public.commands;
create trigger commands_nudge_queued after insert on public.commands
  for each row when (new.status = 'queued') execute function orvanta.nudge_commands();
drop trigger if exists commands_nudge_cancelled on public.commands;
create trigger commands_nudge_cancelled after update of status on public.commands
  for each row when (new.status = 'cancelled' and old.status is distinct from 'cancelled')
  execute function orvanta.nudge_commands();
-- The heartbeat updates the row every 15 s; the condition keeps those from firing anything.
drop trigger if exists devices_nudge_renamed on public.devices;
create trigger devices_nudge_renamed after update of name, display_name on public.devices
  for each row when (old.display_name is distinct from new.display_name or old.name is distinct from new.name)
  execute function orvanta.nudge_device();
drop trigger if exists devices_nudge_removed on public.devices;
create trigger devices_nudge_removed after delete on public.devices
  for each row execute function orvanta.nudge_device();

revoke all on function orvanta.nudge_topic(bytea), orvanta.nudge(bytea, text), orvanta.nudge_commands(),
  orvanta.nudge_device() from public, anon, authenticated, service_role;

-- ---- pairing codes ----
-- start_pairing is open to anyone with the publishable key. Without a limit it could be called until no code is
-- free, locking every Mac out of pairing and growing the table without end. Open codes (waiting, not yet
-- expired) are limited per claim token hash (an agent holds one code at a time; a few allow a restart) and in
-- all (a tenth of the million codes, so a free code is always quick to draw). Calls take one advisory lock, so
-- concurrent calls cannot pass a limit together.
create index if not exists pairing_codes_open_hash_idx on public.pairing_codes (claim_token_hash, expires_at)
  where state = 'waiting';
create index if not exists pairing_codes_open_idx on public.pairing_codes (expires_at) where state = 'waiting';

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
  perform pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtextextended('orvanta.start_pairing', 0));
  if (select pg_catalog.count(*) from public.pairing_codes p
       where p.claim_token_hash = p_claim_token_hash and p.state = 'waiting' and p.expires_at > v_now) >= 3 then
    raise exception 'too_many_open_codes';
  end if;
  if (select pg_catalog.count(*) from public.pairing_codes p
       where p.state = 'waiting' and p.expires_at > v_now) >= 100000 then
    raise exception 'pairing_busy';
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

-- ---- support tickets ----
-- A ticket's diagnostics at most 1 MiB of jsonb text, and at most 20 tickets per device in any 24 hours: enough
-- for a person asking for help, not a store anyone can fill.
alter table public.support_tickets drop constraint if exists support_tickets_diagnostics_size;
alter table public.support_tickets add constraint support_tickets_diagnostics_size
  check (octet_length(diagnostics::text) <= 1048576) not valid;

create or replace function public.submit_support_ticket(p_device_token text, p_app_version text, p_category text,
                                                        p_subject text, p_message text, p_platform text,
                                                        p_diagnostics jsonb)
returns uuid
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_device uuid;
  v_id uuid;
begin
  if pg_catalog.char_length(p_app_version) > 64 then
    raise exception 'app_version_too_long';
  elsif pg_catalog.char_length(p_category) > 64 then
    raise exception 'category_too_long';
  elsif pg_catalog.char_length(p_subject) > 200 then
    raise exception 'subject_too_long';
  elsif pg_catalog.char_length(p_message) > 5000 then
    raise exception 'message_too_long';
  elsif pg_catalog.char_length(p_platform) > 64 then
    raise exception 'platform_too_long';
  elsif pg_catalog.octet_length(p_diagnostics::text) > 1048576 then
    raise exception 'diagnostics_too_long';
  end if;
  v_device := orvanta.device_for_token(p_device_token);
  if v_device is null then
    raise exception 'invalid_token';
  end if;
  -- One device's tickets are counted under its row's lock, so concurrent submissions cannot pass together.
  perform 1 from public.devices d where d.id = v_device for update;
  if (select pg_catalog.count(*) from public.support_tickets t
       where t.device_id = v_device and t.created_at > orvanta.now() - interval '24 hours') >= 20 then
    raise exception 'too_many_tickets';
  end if;
  insert into public.support_tickets (device_id, app_version, category, subject, message, platform, diagnostics)
  values (v_device, p_app_version, p_category, p_subject, p_message, p_platform,
          case when pg_catalog.jsonb_typeof(p_diagnostics) = 'null' then null else p_diagnostics end)
  returning id into v_id;
  return v_id;
end
$$;
