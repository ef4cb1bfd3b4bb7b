#pragma once
// The two backends the contract runs against, each fresh, with its clock at start_ms.
#include <memory>

#include "contract.h"

namespace orvanta::backend::testing {

// devbackend in-process on a free loopback port, spoken to over HTTP as supabase-js speaks to it: owners sign
// up through its auth routes and call with their access tokens (refreshed as their hour runs out).
std::unique_ptr<ContractBackend> make_devbackend(int64_t start_ms);
// A fresh database with the migrations, called as PostgREST calls it: anon for the agent, a signed-in owner
// (role authenticated with the user's id in request.jwt.claims) for the dashboard's side.
std::unique_ptr<ContractBackend> make_postgres(int64_t start_ms);

}  // namespace orvanta::backend::testing
