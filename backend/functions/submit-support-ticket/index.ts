// Entry point on Supabase's edge runtime (Deno). The runtime sets SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY in
// every function's environment; the service key may run only the two ticket functions of the database.
import { restDatabase } from "./database.ts";
import { createHandler } from "./handler.ts";

declare const Deno: {
  env: { get(name: string): string | undefined };
  serve(handler: (req: Request) => Promise<Response>): unknown;
};

const url = Deno.env.get("SUPABASE_URL");
const key = Deno.env.get("SUPABASE_SERVICE_ROLE_KEY");
if (!url || !key) throw new Error("SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY must be set");

Deno.serve(createHandler(restDatabase(url, key)));
