// The migrations on an empty database, applied again, and what they leave each API role allowed to do.
#include <fmt/core.h>

#include <map>
#include <set>

#include "fixture.h"

namespace orvanta::backend::testing {
namespace {

// Everything the migrations decide, as text: columns, constraints, indexes, policies, row-level security,
// privileges (table, column, function, schema), function bodies and settings, views, triggers.
constexpr const char* kCatalogSql = R"sql(
with ours as (select oid, nspname from pg_namespace where nspname in ('public', 'orvanta'))
select string_agg(line, E'\n' order by line) from (
  select format('column %s.%s.%s %s %s %s acl=%s', n.nspname, c.relname, a.attname,
                format_type(a.atttypid, a.atttypmod), a.attnotnull, pg_get_expr(d.adbin, d.adrelid), a.attacl) as line
    from pg_attribute a join pg_class c on c.oid = a.attrelid join ours n on n.oid = c.relnamespace
    left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum
   where a.attnum > 0 and not a.attisdropped
  union all
  select format('relation %s.%s kind=%s rls=%s acl=%s options=%s', n.nspname, c.relname, c.relkind,
                c.relrowsecurity, c.relacl, c.reloptions)
    from pg_class c join ours n on n.oid = c.relnamespace
  union all
  select format('constraint %s %s', conname, pg_get_constraintdef(k.oid))
    from pg_constraint k join ours n on n.oid = k.connamespace
  union all
  select format('index %s', indexdef) from pg_indexes where schemaname in ('public', 'orvanta')
  union all
  select format('policy %s.%s %s %s %s using=%s check=%s', schemaname, tablename, policyname, cmd, roles, qual,
                with_check)
    from pg_policies where schemaname in ('public', 'orvanta')
  union all
  select format('function %s.%s(%s) definer=%s config=%s acl=%s body=%s', n.nspname, p.proname,
                pg_get_function_identity_arguments(p.oid), p.prosecdef, p.proconfig, p.proacl, md5(p.prosrc))
    from pg_proc p join ours n on n.oid = p.pronamespace
  union all
  select format('view %s.%s %s', schemaname, viewname, md5(definition)) from pg_views
   where schemaname in ('public', 'orvanta')
  union all
  select format('trigger %s', pg_get_triggerdef(t.oid)) from pg_trigger t join pg_class c on c.oid = t.tgrelid
    join ours n on n.oid = c.relnamespace where not t.tgisinternal
  union all
  select format('schema %s acl=%s', nspname, nspacl) from pg_namespace where nspname in ('public', 'orvanta')
) lines
)sql";

// Uses a database of its own, created empty, so that the first pass really builds the schema. The
// catalog is rendered to one string after each pass and the strings are compared.
TEST(Migrations, ApplyToAnEmptyDatabaseAndAgainWithoutChange) {
  PgServer& server = shared_server();
  auto admin = server.connect("postgres");
  ASSERT_TRUE(admin.has_value()) << admin.error();
  // The database name is fixed, so the server must not hold one of that name yet.
  ASSERT_TRUE(admin->query("create database migrations_empty").has_value());
  auto db = server.connect("migrations_empty");
  ASSERT_TRUE(db.has_value()) << db.error();
  ASSERT_TRUE(apply_bootstrap(*db).has_value());
  auto first = apply_migrations(*db);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The lines are sorted, so the order in which the catalog returns rows cannot cause a
  // difference. format writes a null as empty text, which keeps the line of an object without an
  // acl or a default. Function bodies and views enter as md5 digests, so a change there shows as a
  // different digest.
  auto once = db->value(kCatalogSql);
  ASSERT_TRUE(once.has_value()) << once.error();
  auto second = apply_migrations(*db);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto twice = db->value(kCatalogSql);
  ASSERT_TRUE(twice.has_value()) << twice.error();
  // Equal text means the second pass left every listed grant, policy, default and definition as it
  // was, not merely that it ran without error.
  EXPECT_EQ(*once, *twice);
  // Two empty snapshots would also be equal, so this shows that the expected tables were listed,
  // as ordinary tables (kind=r) with row-level security on (rls=t).
  for (const char* expected :
       {"relation public.devices kind=r rls=t", "relation public.commands kind=r rls=t",
        "relation public.pairing_codes kind=r rls=t", "relation public.support_tickets kind=r rls=t",
        "relation orvanta.claim_failures kind=r rls=t"})
    EXPECT_NE(once->find(expected), std::string::npos) << expected;
}

class Schema : public PgTest {};

TEST_F(Schema, EveryTableHasRowLevelSecurity) {
  // Selects the offenders instead of counting them, so a failure prints their names. Partitioned
  // tables (p) are included beside ordinary ones (r).
  Json without = rows(
      "select n.nspname || '.' || c.relname as name from pg_class c join pg_namespace n on n.oid = "
      "c.relnamespace "
      "where n.nspname in ('public', 'orvanta') and c.relkind in ('r', 'p') and not c.relrowsecurity");
  EXPECT_EQ(without, Json::array());
}

// Checks the privileges in the catalog first, then tries real statements as anon.
TEST_F(Schema, AnonReachesNoTableOrViewDirectly) {
  // With a comma-separated list these functions return true if any one of the privileges is held,
  // so a single stray grant is enough to list the relation. The column check finds grants made on
  // single columns, which the table check doesn't see; sequences (S) are left out of it.
  Json reachable = rows(
      "select n.nspname || '.' || c.relname as name from pg_class c join pg_namespace n on n.oid = "
      "c.relnamespace "
      "where n.nspname in ('public', 'orvanta') and c.relkind in ('r', 'v', 'm', 'p', 'S') and ("
      "  has_table_privilege('anon', c.oid, 'select, insert, update, delete, truncate, references, trigger') "
      "or "
      "  (c.relkind <> 'S' and has_any_column_privilege('anon', c.oid, 'select, insert, update, "
      "references')))");
  EXPECT_EQ(reachable, Json::array());
  // Row-level security alone would let a select succeed with no rows, so the selects must fail
  // outright. The insert names a random device, but privileges are checked before foreign keys, so
  // it too ends in 42501 and not 23503.
  for (const char* sql : {"select * from public.devices", "select * from public.commands",
                          "select * from public.pairing_codes", "select * from public.support_tickets",
                          "select * from public.owner_devices", "select * from orvanta.claim_failures",
                          "insert into public.commands (device_id, action, expires_at) values "
                          "(gen_random_uuid(), 'lock', now())"}) {
    // run_as rolls back after a refusal, which leaves the connection usable for the next
    // statement.
    auto r = run_as(db(), Caller::anon(), sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().code, "42501") << sql << ": " << describe(r.error());
  }
}

// Who may call what. A function in public that is not listed here fails the test: new functions are decided
// on, not inherited from the project's default privileges.
TEST_F(Schema, FunctionsAreGrantedExactlyAsMeant) {
  // Each set holds the roles that may execute the function. The comparison is exact: a role
  // missing from the set must be refused.
  const std::set<std::string> device = {"anon"}, owner = {"authenticated"}, service = {"service_role"},
                              none = {};
  const std::map<std::string, std::set<std::string>> granted = {
      {"public.start_pairing", device},
      {"public.check_pairing", device},
      {"public.device_offline", device},
      {"public.device_heartbeat", device},
      {"public.device_self", device},
      {"public.fetch_commands", device},
      {"public.complete_command", device},
      {"public.cancel_command", device},
      {"public.claim_pairing_code", owner},
      {"public.rename_device", owner},
      {"public.queue_command", owner},
      {"public.withdraw_command", owner},
      {"public.support_token_valid", service},
      {"public.submit_support_ticket", service},
      {"public.prune_expired", service},
      {"orvanta.now", owner},
      {"orvanta.rfc3339", owner},
      {"orvanta.token_hash", none},
      {"orvanta.try_uuid", none},
      {"orvanta.random_code", none},
      {"orvanta.device_for_token", none},
      {"orvanta.nudge_topic", none},
      {"orvanta.nudge", none},
      {"orvanta.nudge_commands", none},
      {"orvanta.nudge_device", none},
  };
  // has_function_privilege also counts what a role gets through PUBLIC, and PostgreSQL grants
  // execute on new functions to PUBLIC by default, so a forgotten revoke shows up here. Overloads
  // share a name, and each one is held to the same entry.
  Json functions = rows(
      "select n.nspname || '.' || p.proname as name, "
      "has_function_privilege('anon', p.oid, 'execute') as anon, "
      "has_function_privilege('authenticated', p.oid, 'execute') as authenticated, "
      "has_function_privilege('service_role', p.oid, 'execute') as service_role "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace where n.nspname in ('public', "
      "'orvanta')");
  // Collects the names found in the catalog for the reverse check after the loop.
  std::set<std::string> seen;
  for (const Json& f : functions) {
    const std::string name = f.at("name");
    seen.insert(name);
    auto it = granted.find(name);
    // Has to stop the test, because the iterator is dereferenced just below.
    ASSERT_NE(it, granted.end()) << name << " is not in the table of grants";
    // The role names double as the column aliases of the query. For public.claim_pairing_code the
    // three values must be false, true, false.
    for (const char* role : {"anon", "authenticated", "service_role"})
      EXPECT_EQ(f.at(role).get<bool>(), it->second.contains(role)) << name << " for " << role;
  }
  // The loop above starts from the catalog and cannot notice a function that is gone; this finds
  // entries whose function was dropped or renamed.
  for (const auto& [name, roles] : granted) EXPECT_TRUE(seen.contains(name)) << name << " is missing";
}

TEST_F(Schema, FunctionsPinAnEmptySearchPathAndOnlyTheAgentsAndTheClaimRunAsOwner) {
  // proconfig holds an empty search path as search_path="". It is null for a function without
  // settings, which makes the comparison null, and coalesce turns that into false so the function
  // counts as not pinned.
  Json functions = rows(
      "select n.nspname || '.' || p.proname as name, p.prosecdef as definer, "
      "coalesce('search_path=\"\"' = any(p.proconfig), false) as pinned, "
      "has_function_privilege('anon', p.oid, 'execute') as anon "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace where n.nspname in ('public', "
      "'orvanta')");
  // These must run with the rights of the signed-in owner, so that the owner's grants and
  // row-level security policies still apply inside them.
  const std::set<std::string> invoker = {"public.rename_device", "public.queue_command",
                                         "public.withdraw_command"};
  for (const Json& f : functions) {
    const std::string name = f.at("name");
    EXPECT_TRUE(f.at("pinned").get<bool>()) << name;
    // anon has no privilege on the tables themselves, so a function it may call has to run with
    // its definer's rights to reach them.
    if (f.at("anon").get<bool>()) {
      EXPECT_TRUE(f.at("definer").get<bool>()) << name;
    }
    // A function that is neither callable by anon nor in this set is held only to the pinned
    // search path.
    if (invoker.contains(name)) {
      EXPECT_FALSE(f.at("definer").get<bool>()) << name;
    }
  }
}

TEST_F(Schema, OwnerAndServiceFunctionsRefuseTheAgentsKey) {
  // The argument names must match the real parameters, because rpc answers an unmatched set with
  // 404 before any privilege is checked. The values can be dummies, since execution is refused
  // before the function body runs.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"claim_pairing_code", {{"p_code", "123456"}}},
      {"rename_device", {{"p_device_id", "00000000-0000-4000-8000-000000000000"}, {"p_display_name", "x"}}},
      {"queue_command", {{"p_device_id", "00000000-0000-4000-8000-000000000000"}, {"p_action", "lock"}}},
      {"withdraw_command", {{"p_command_id", "00000000-0000-4000-8000-000000000000"}}},
      {"support_token_valid", {{"p_device_token", "x"}}},
      {"prune_expired", {{"p_keep", "1 day"}}},
  };
  for (const auto& [function, args] : calls) {
    Reply r = anon(function, args);
    // status_for gives anon 401 for a missing privilege, where a signed-in role would get 403.
    // Checking the SQLSTATE as well ties the refusal to the privilege.
    EXPECT_EQ(r.status, 401) << function << ": " << r.body;
    EXPECT_EQ(r.json().value("code", ""), "42501") << function << ": " << r.body;
  }
}

// Pairs a device, gathers the text of the tables and searches it for the token in the clear and
// for its digest.
TEST_F(Schema, DatabaseHoldsOnlyDigestsOfTokens) {
  std::string user = new_owner();
  auto [device_id, token] = pair(user);
  ASSERT_EQ(token.size(), 64u);
  std::string stored;
  // Casting the whole row to text covers all its columns, including any added to these tables
  // later. An empty table makes string_agg null, hence the coalesce.
  for (const char* table : {"public.pairing_codes", "public.devices", "public.commands",
                            "public.support_tickets", "orvanta.claim_failures"}) {
    // The table names come from this fixed list; values never reach SQL text.
    auto text = db().value(fmt::format("select coalesce(string_agg(t::text, E'\\n'), '') from {} t", table));
    ASSERT_TRUE(text.has_value()) << text.error();
    stored += *text;
  }
  // This would also hold if nothing had been stored, so the checks after it prove that the rows
  // were there to be searched.
  EXPECT_EQ(stored.find(token), std::string::npos);
  // A bytea prints as \x and lowercase hex. Inside a row's text the backslash is doubled, and the
  // search still matches from the second one.
  EXPECT_NE(stored.find("\\x" + devbackend::sha256_hex(token)), std::string::npos);
  // Searched for without the \x, so the match doesn't depend on how the column stores the digest.
  EXPECT_NE(stored.find(devbackend::sha256_hex("Test Mac-claim")), std::string::npos);
  // The device id is stored readable, which shows that a plain value in these rows would be found.
  EXPECT_NE(stored.find(device_id), std::string::npos);
}

}  // namespace
}  // namespace orvanta::backend::testing
