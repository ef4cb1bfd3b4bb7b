-- What a fresh Supabase project provides before any migration runs, reduced to what the migrations use: the
-- API roles, the auth schema with its users and auth.uid(), the extensions schema, and the default privileges
-- that hand every new object in `public` to the API roles (the migrations must take back what they do not mean).
-- Roles belong to the cluster, and the tests make several databases in one cluster.
do $$
begin
  if not exists (select from pg_roles where rolname = 'anon') then
    create role anon nologin noinherit;
    create role authenticated nologin noinherit;
    create role service_role nologin noinherit bypassrls;
    create role authenticator login noinherit;
    grant anon, authenticated, service_role to authenticator;
  end if;
end
$$;

create schema auth;
create table auth.users (id uuid primary key, email text);
-- The signed-in user: the "sub" claim of the request's JWT, which PostgREST puts in request.jwt.claims.
create function auth.uid() returns uuid language sql stable as $$
  select nullif(nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub', '')::uuid
$$;
grant usage on schema auth to anon, authenticated, service_role;

create schema extensions;
grant usage on schema extensions to anon, authenticated, service_role;

grant usage on schema public to anon, authenticated, service_role;
alter default privileges in schema public grant all on tables to anon, authenticated, service_role;
alter default privileges in schema public grant all on sequences to anon, authenticated, service_role;
alter default privileges in schema public grant all on functions to anon, authenticated, service_role;

-- Realtime's broadcast from the database, as a recording stand-in: every call is a row the tests read back.
create schema realtime;
create table realtime.sent (
  seq bigint generated always as identity primary key,
  payload jsonb,
  event text,
  topic text,
  private boolean
);
create function realtime.send(payload jsonb, event text, topic text, private boolean default true) returns void
language sql as $$
  insert into realtime.sent (payload, event, topic, private) values (payload, event, topic, private)
$$;
