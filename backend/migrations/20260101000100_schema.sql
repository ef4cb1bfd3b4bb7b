-- Orvanta backend: tables, indexes, row-level security and the private helpers every function leans on.
-- Re-runnable: every statement either creates what is missing or restates what is already there.

create extension if not exists pgcrypto with schema extensions;

-- Helpers that no API role calls directly. PostgREST exposes only `public`, so nothing here is an endpoint.
create schema if not exists orvanta;
revoke all on schema orvanta from public;

-- The helpers below are PL/pgSQL rather than SQL: with a pinned search_path a SQL function is not inlined and its
-- body is planned again on every call, which the agent's polls would pay thousands of times a second.

-- The one clock of the backend. A SQL session may pin it (`set orvanta.now = '…'`) to test code expiry and
-- presence without waiting; PostgREST callers cannot set arbitrary settings, so in service it is the real clock.
create or replace function orvanta.now() returns timestamptz
language plpgsql stable set search_path = '' as $$
begin
  return coalesce(nullif(pg_catalog.current_setting('orvanta.now', true), '')::timestamptz, pg_catalog.now());
end
$$;

-- Times the agent reads, written as the local reference backend writes them (UTC, milliseconds).
create or replace function orvanta.rfc3339(p_at timestamptz) returns text
language plpgsql stable set search_path = '' as $$
begin
  return pg_catalog.to_char(p_at at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"+00:00"');
end
$$;

-- Device tokens are kept only as SHA-256 digests of their text.
create or replace function orvanta.token_hash(p_token text) returns bytea
language plpgsql immutable set search_path = '' as $$
begin
  return pg_catalog.sha256(pg_catalog.convert_to(p_token, 'UTF8'));
end
$$;

-- Command ids arrive as text; anything that is not a UUID simply names no command.
create or replace function orvanta.try_uuid(p_text text) returns uuid
language plpgsql immutable set search_path = '' as $$
begin
  if p_text ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    return p_text::uuid;
  end if;
  return null;
end
$$;

-- A uniformly drawn six-digit code: values at or above the largest multiple of 10^6 below 2^32 are drawn again,
-- so no code is likelier than another.
create or replace function orvanta.random_code() returns text
language plpgsql volatile set search_path = '' as $$
declare
  v_value bigint;
begin
  for attempt in 1..100 loop
    v_value := ('x' || pg_catalog.encode(extensions.gen_random_bytes(4), 'hex'))::bit(32)::bigint;
    if v_value < 4294000000 then
      return pg_catalog.lpad((v_value % 1000000)::text, 6, '0');
    end if;
  end loop;
  raise exception 'random source unusable' using errcode = 'XX000';
end
$$;

create table if not exists public.devices (
  id uuid primary key default pg_catalog.gen_random_uuid(),
  owner_id uuid not null references auth.users (id) on delete cascade,
  name text not null,
  display_name text,
  platform text not null,
  token_hash bytea unique,
  token_issued_at timestamptz,
  claimed_at timestamptz not null,
  last_seen_at timestamptz,
  offline boolean not null default true,
  remote_enabled boolean not null default false,
  keep_awake_until timestamptz,
  keep_awake_lid_closed boolean not null default false,
  app_version text
) with (fillfactor = 80);  -- room on each page keeps heartbeat updates HOT (no indexed column changes)
create index if not exists devices_owner_idx on public.devices (owner_id, claimed_at);

create table if not exists public.pairing_codes (
  id bigint generated always as identity primary key,
  code text not null check (code ~ '^[0-9]{6}$'),
  claim_token_hash text not null check (claim_token_hash ~ '^[0-9a-f]{64}$'),
  device_name text not null,
  platform text not null,
  created_at timestamptz not null,
  expires_at timestamptz not null,
  -- waiting → claimed (by an owner) → delivered (the agent collected its token); a waiting code whose time ran
  -- out is marked expired when its digits are drawn again.
  state text not null default 'waiting' check (state in ('waiting', 'expired', 'claimed', 'delivered')),
  device_id uuid references public.devices (id) on delete cascade,
  claimed_by uuid references auth.users (id) on delete cascade
);
-- At most one live claim per code; an owner's claim finds the newest row of a code.
create unique index if not exists pairing_codes_waiting_idx on public.pairing_codes (code) where state = 'waiting';
create index if not exists pairing_codes_code_idx on public.pairing_codes (code, id);
create index if not exists pairing_codes_expires_idx on public.pairing_codes (expires_at);

create table if not exists public.commands (
  id uuid primary key default pg_catalog.gen_random_uuid(),
  seq bigint generated always as identity,
  device_id uuid not null references public.devices (id) on delete cascade,
  action text not null check (action ~ '^[A-Za-z0-9_]{1,64}$'),
  payload jsonb not null default '{}'::jsonb check (jsonb_typeof(payload) = 'object'),
  nonce text not null unique default replace(pg_catalog.gen_random_uuid()::text, '-', ''),
  expires_at timestamptz not null,
  -- queued: handed out at every poll; held: the agent has it in hand and answers later; the rest are final.
  status text not null default 'queued'
    check (status in ('queued', 'held', 'succeeded', 'failed', 'cancelled')),
  error text,
  created_at timestamptz not null default orvanta.now(),
  completed_at timestamptz,
  hand_outs integer not null default 0
);
-- A poll reads only the open rows of one device, however long its history.
create index if not exists commands_queued_idx on public.commands (device_id, seq) where status = 'queued';
create index if not exists commands_device_idx on public.commands (device_id, seq);
create index if not exists commands_completed_idx on public.commands (completed_at) where completed_at is not null;

create table if not exists public.support_tickets (
  id uuid primary key default pg_catalog.gen_random_uuid(),
  device_id uuid not null references public.devices (id) on delete cascade,
  app_version text not null,
  category text not null,
  subject text not null check (btrim(subject, E' \t\r\n') <> ''),
  message text not null check (btrim(message, E' \t\r\n') <> ''),
  platform text not null,
  diagnostics jsonb check (diagnostics is null or jsonb_typeof(diagnostics) = 'object'),
  created_at timestamptz not null default orvanta.now()
);
create index if not exists support_tickets_device_idx on public.support_tickets (device_id, created_at);

-- Failed claims, per owner and in all, so that nobody can walk the million codes to capture someone else's Mac.
create table if not exists orvanta.claim_failures (
  owner_id uuid not null,
  at timestamptz not null
);
create index if not exists claim_failures_owner_idx on orvanta.claim_failures (owner_id, at);
create index if not exists claim_failures_at_idx on orvanta.claim_failures (at);

-- Length limits on what owners and devices send, counted in characters (so a form field's maxlength always fits),
-- a payload in bytes of its jsonb text. The functions refuse a longer value first, with "<field>_too_long"; these
-- checks stop direct writes too. devbackend keeps the same limits (tools/devbackend/src/text_limits.h):
--   device name 200, platform 64, app version 64, display name 200, action 64 (its pattern), payload 8192 bytes,
--   notification title 200 and body 2000, a command's error 2000 (cut, not refused: the agent sends it once),
--   ticket subject 200 and message 5000 (the settings page's own maxlength), category 64.
-- Limits that rows written before them already met are validated; the others are NOT VALID, so that such a row
-- stays, while every row written from now on is checked.
alter table public.devices drop constraint if exists devices_display_name_check;
alter table public.devices add constraint devices_display_name_check check (
  display_name is null
  or (display_name <> '' and display_name = btrim(display_name, E' \t\r\n') and char_length(display_name) <= 200));
alter table public.devices drop constraint if exists devices_name_length;
alter table public.devices add constraint devices_name_length check (char_length(name) <= 200);
alter table public.devices drop constraint if exists devices_platform_length;
alter table public.devices add constraint devices_platform_length check (char_length(platform) <= 64) not valid;
alter table public.devices drop constraint if exists devices_app_version_length;
alter table public.devices add constraint devices_app_version_length check (char_length(app_version) <= 64)
  not valid;
alter table public.pairing_codes drop constraint if exists pairing_codes_device_name_length;
alter table public.pairing_codes add constraint pairing_codes_device_name_length
  check (char_length(device_name) <= 200);
alter table public.pairing_codes drop constraint if exists pairing_codes_platform_length;
alter table public.pairing_codes add constraint pairing_codes_platform_length check (char_length(platform) <= 64)
  not valid;
alter table public.commands drop constraint if exists commands_payload_size;
alter table public.commands add constraint commands_payload_size check (octet_length(payload::text) <= 8192)
  not valid;
alter table public.commands drop constraint if exists commands_notification_length;
alter table public.commands add constraint commands_notification_length check (
  action <> 'send_notification'
  or ((jsonb_typeof(payload -> 'title') is distinct from 'string' or char_length(payload ->> 'title') <= 200)
      and (jsonb_typeof(payload -> 'body') is distinct from 'string' or char_length(payload ->> 'body') <= 2000)))
  not valid;
alter table public.commands drop constraint if exists commands_error_length;
alter table public.commands add constraint commands_error_length check (char_length(error) <= 2000) not valid;
alter table public.support_tickets drop constraint if exists support_tickets_app_version_length;
alter table public.support_tickets add constraint support_tickets_app_version_length
  check (char_length(app_version) <= 64) not valid;
alter table public.support_tickets drop constraint if exists support_tickets_category_length;
alter table public.support_tickets add constraint support_tickets_category_length
  check (char_length(category) <= 64) not valid;
alter table public.support_tickets drop constraint if exists support_tickets_subject_length;
alter table public.support_tickets add constraint support_tickets_subject_length
  check (char_length(subject) <= 200) not valid;
alter table public.support_tickets drop constraint if exists support_tickets_message_length;
alter table public.support_tickets add constraint support_tickets_message_length
  check (char_length(message) <= 5000) not valid;
alter table public.support_tickets drop constraint if exists support_tickets_platform_length;
alter table public.support_tickets add constraint support_tickets_platform_length
  check (char_length(platform) <= 64) not valid;

-- Row-level security everywhere. The agent's calls are security-definer functions; owners read through policies
-- that reach only the devices they own; pairing codes and claim failures have no policy at all.
alter table public.devices enable row level security;
alter table public.pairing_codes enable row level security;
alter table public.commands enable row level security;
alter table public.support_tickets enable row level security;
alter table orvanta.claim_failures enable row level security;

drop policy if exists devices_select_own on public.devices;
create policy devices_select_own on public.devices for select to authenticated
  using (owner_id = (select auth.uid()));
drop policy if exists devices_update_own on public.devices;
create policy devices_update_own on public.devices for update to authenticated
  using (owner_id = (select auth.uid())) with check (owner_id = (select auth.uid()));
drop policy if exists devices_delete_own on public.devices;
create policy devices_delete_own on public.devices for delete to authenticated
  using (owner_id = (select auth.uid()));

drop policy if exists commands_select_own on public.commands;
create policy commands_select_own on public.commands for select to authenticated
  using (device_id in (select d.id from public.devices d where d.owner_id = (select auth.uid())));
drop policy if exists commands_insert_own on public.commands;
create policy commands_insert_own on public.commands for insert to authenticated
  with check (device_id in (select d.id from public.devices d where d.owner_id = (select auth.uid())));
-- The one change an owner makes to a command: cancelling it while it is open.
drop policy if exists commands_cancel_own on public.commands;
create policy commands_cancel_own on public.commands for update to authenticated
  using (status in ('queued', 'held')
         and device_id in (select d.id from public.devices d where d.owner_id = (select auth.uid())))
  with check (status = 'cancelled');

drop policy if exists support_tickets_select_own on public.support_tickets;
create policy support_tickets_select_own on public.support_tickets for select to authenticated
  using (device_id in (select d.id from public.devices d where d.owner_id = (select auth.uid())));

-- A Supabase project grants every API role everything on new objects in `public`; take it back and hand out
-- only what owners need. Revoking a table's privileges revokes its column grants too, so re-running is exact.
revoke all on table public.devices, public.pairing_codes, public.commands, public.support_tickets
  from public, anon, authenticated;
revoke all on table orvanta.claim_failures from public, anon, authenticated, service_role;
revoke all on sequence public.pairing_codes_id_seq, public.commands_seq_seq from public, anon, authenticated;
grant select (id, owner_id, name, display_name, platform, token_issued_at, claimed_at, last_seen_at, offline,
              remote_enabled, keep_awake_until, keep_awake_lid_closed, app_version)
  on public.devices to authenticated;
grant update (display_name) on public.devices to authenticated;
grant delete on public.devices to authenticated;
grant select on public.commands to authenticated;
grant insert (device_id, action, payload, expires_at) on public.commands to authenticated;
grant update (status, completed_at) on public.commands to authenticated;
grant select on public.support_tickets to authenticated;

-- The owner's device list with presence: online means a heartbeat within the last 45 s (three missed 15-second
-- beats) and no offline call since.
create or replace view public.owner_devices with (security_invoker = true) as
  select d.id, d.name, d.display_name, d.platform, d.claimed_at,
         coalesce(not d.offline and d.last_seen_at >= orvanta.now() - interval '45 seconds', false) as online,
         d.last_seen_at, d.remote_enabled, d.keep_awake_until, d.keep_awake_lid_closed, d.app_version,
         d.token_issued_at is not null as token_issued
    from public.devices d;
revoke all on table public.owner_devices from public, anon, authenticated;
grant select on public.owner_devices to authenticated;

revoke all on all functions in schema orvanta from public, anon, authenticated, service_role;
-- Owners' own statements (column defaults, the view, their functions) read the clock and format times.
grant usage on schema orvanta to authenticated;
grant execute on function orvanta.now(), orvanta.rfc3339(timestamptz) to authenticated;
