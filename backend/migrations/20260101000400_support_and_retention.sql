-- Support tickets (written by the submit-support-ticket edge function with the service key) and retention.

-- Whether a device token is known: the edge function answers an unknown token before it looks at the ticket.
create or replace function public.support_token_valid(p_device_token text) returns boolean
language sql stable security definer set search_path = '' as $$
  select orvanta.device_for_token(p_device_token) is not null
$$;

-- Stores a ticket the edge function has checked; raises "<field>_too_long" for a text past its limit (subject 200,
-- message 5000: the settings page's own; app_version, category, platform 64), then "invalid_token" for a token no
-- device has.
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
  end if;
  v_device := orvanta.device_for_token(p_device_token);
  if v_device is null then
    raise exception 'invalid_token';
  end if;
  insert into public.support_tickets (device_id, app_version, category, subject, message, platform, diagnostics)
  values (v_device, p_app_version, p_category, p_subject, p_message, p_platform,
          case when pg_catalog.jsonb_typeof(p_diagnostics) = 'null' then null else p_diagnostics end)
  returning id into v_id;
  return v_id;
end
$$;

-- Deletes what no one needs any more, for a scheduler to call (pg_cron, or an HTTP call with the service key):
-- commands that reached a final state more than p_keep ago, pairing codes that expired more than p_keep ago
-- (used or not), and claim failures older than their 10-minute window. Open and held commands stay. Answers the
-- number of rows deleted per kind.
create or replace function public.prune_expired(p_keep interval default interval '30 days') returns json
language plpgsql volatile security definer set search_path = '' as $$
declare
  v_now timestamptz := orvanta.now();
  v_commands bigint;
  v_codes bigint;
  v_failures bigint;
begin
  if p_keep is null or p_keep < interval '0' then
    raise exception 'invalid_keep';
  end if;
  delete from public.commands c
   where c.completed_at < v_now - p_keep and c.status in ('succeeded', 'failed', 'cancelled');
  get diagnostics v_commands = row_count;
  delete from public.pairing_codes p where p.expires_at < v_now - p_keep;
  get diagnostics v_codes = row_count;
  delete from orvanta.claim_failures f where f.at < v_now - interval '10 minutes';
  get diagnostics v_failures = row_count;
  return pg_catalog.json_build_object('commands', v_commands, 'pairing_codes', v_codes,
                                      'claim_failures', v_failures);
end
$$;

revoke all on function
  public.support_token_valid(text),
  public.submit_support_ticket(text, text, text, text, text, text, jsonb),
  public.prune_expired(interval)
  from public, anon, authenticated, service_role;
grant execute on function
  public.support_token_valid(text),
  public.submit_support_ticket(text, text, text, text, text, text, jsonb),
  public.prune_expired(interval)
  to service_role;
