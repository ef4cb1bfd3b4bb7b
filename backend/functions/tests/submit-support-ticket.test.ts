import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

import { createHandler, MAX_BODY_BYTES, type Database, type RpcResult } from "../submit-support-ticket/handler.ts";

const TOKEN = "a".repeat(64);

// The parameter names of the database functions, read from the migrations themselves, so that the stand-in below
// refuses a call the real database would refuse.
function parameters(): Map<string, string[]> {
  const dir = join(import.meta.dirname, "..", "..", "migrations");
  const sql = readdirSync(dir)
    .filter((f) => f.endsWith(".sql"))
    .map((f) => readFileSync(join(dir, f), "utf8"))
    .join("\n");
  const found = new Map<string, string[]>();
  for (const m of sql.matchAll(/create or replace function public\.(\w+)\(([^)]*)\)/g)) {
    found.set(m[1], [...m[2].matchAll(/\b(p_\w+)/g)].map((p) => p[1]));
  }
  return found;
}

/** The two ticket functions with the database's answers; what it was asked is kept. */
class TicketDatabase implements Database {
  readonly calls: { fn: string; args: Record<string, unknown> }[] = [];
  readonly tickets: Record<string, unknown>[] = [];
  readonly tokens = new Set([TOKEN]);
  failing: string | null = null;
  private readonly signatures = parameters();

  async rpc(fn: string, args: Record<string, unknown>): Promise<RpcResult> {
    this.calls.push({ fn, args });
    const names = this.signatures.get(fn);
    if (!names || [...names].sort().join() !== Object.keys(args).sort().join()) {
      return { data: null, error: { message: `Could not find the function public.${fn}`, code: "PGRST202" } };
    }
    if (this.failing === fn) return { data: null, error: { message: "connection refused" } };
    const known = this.tokens.has(args.p_device_token as string);
    if (fn === "support_token_valid") return { data: known, error: null };
    if (!known) return { data: null, error: { message: "invalid_token", code: "P0001" } };
    this.tickets.push(args);
    return { data: `00000000-0000-4000-8000-00000000000${this.tickets.length}`, error: null };
  }
}

const valid = {
  app_version: "0.1.7",
  category: "bug",
  diagnostics: null,
  message: "It <script>x</script> broke",
  platform: "macos",
  subject: "Help",
};

function request(body: unknown, init: { token?: string; method?: string; raw?: string } = {}): Request {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (init.token !== undefined) headers["X-Device-Token"] = init.token;
  const method = init.method ?? "POST";
  return new Request("http://functions.test/submit-support-ticket", {
    method,
    headers,
    body: method === "POST" ? (init.raw ?? JSON.stringify(body)) : undefined,
  });
}

describe("submit-support-ticket", () => {
  const refusals: { name: string; req: () => Request; status: number; error: string; message?: string }[] = [
    { name: "no device token", req: () => request(valid), status: 401, error: "invalid_token" },
    { name: "an empty device token", req: () => request(valid, { token: "" }), status: 401, error: "invalid_token" },
    {
      name: "an unknown token, before the body is looked at",
      req: () => request(null, { token: "unknown", raw: "{" }),
      status: 401,
      error: "invalid_token",
    },
    {
      name: "a body that is not JSON",
      req: () => request(null, { token: TOKEN, raw: "{" }),
      status: 400,
      error: "invalid_request",
      message: "The body must be a JSON object.",
    },
    {
      name: "a JSON array",
      req: () => request([valid], { token: TOKEN }),
      status: 400,
      error: "invalid_request",
      message: "The body must be a JSON object.",
    },
    ...(["app_version", "category", "message", "platform", "subject"] as const).flatMap((field) => [
      {
        name: `no ${field}`,
        req: () => request({ ...valid, [field]: undefined }, { token: TOKEN }),
        status: 400,
        error: "invalid_request",
        message: `${field} must be a string`,
      },
      {
        name: `${field} a number`,
        req: () => request({ ...valid, [field]: 7 }, { token: TOKEN }),
        status: 400,
        error: "invalid_request",
        message: `${field} must be a string`,
      },
    ]),
    ...[undefined, "text", [1], 3].map((diagnostics) => ({
      name: `diagnostics ${JSON.stringify(diagnostics) ?? "missing"}`,
      req: () => request({ ...valid, diagnostics }, { token: TOKEN }),
      status: 400,
      error: "invalid_request",
      message: "diagnostics must be an object or null",
    })),
    {
      name: "a blank subject",
      req: () => request({ ...valid, subject: " \t\r\n" }, { token: TOKEN }),
      status: 400,
      error: "invalid_request",
      message: "subject is empty",
    },
    {
      name: "a blank subject and message: the subject is named",
      req: () => request({ ...valid, subject: "", message: " " }, { token: TOKEN }),
      status: 400,
      error: "invalid_request",
      message: "subject is empty",
    },
    {
      name: "a blank message",
      req: () => request({ ...valid, message: "\n" }, { token: TOKEN }),
      status: 400,
      error: "invalid_request",
      message: "message is empty",
    },
    {
      name: "a GET",
      req: () => request(null, { token: TOKEN, method: "GET" }),
      status: 405,
      error: "method_not_allowed",
    },
  ];

  it.each(refusals)("refuses $name", async ({ req, status, error, message }) => {
    const db = new TicketDatabase();
    const res = await createHandler(db)(req());
    expect(res.status).toBe(status);
    expect(res.headers.get("Content-Type")).toBe("application/json; charset=utf-8");
    const body = await res.json();
    expect(body.error).toBe(error);
    if (message) expect(body.message).toBe(message);
    expect(db.tickets).toEqual([]);
  });

  it.each([
    { name: "without diagnostics", diagnostics: null },
    { name: "with diagnostics", diagnostics: { schema: "orvanta-diagnostics/v1", events: [{ kind: "app_started" }] } },
  ])("stores a ticket $name, as sent", async ({ diagnostics }) => {
    const db = new TicketDatabase();
    const res = await createHandler(db)(request({ ...valid, subject: "  Help  ", diagnostics }, { token: TOKEN }));
    expect(res.status).toBe(200);
    expect(await res.json()).toEqual({ ok: true, ticket_id: "00000000-0000-4000-8000-000000000001" });
    expect(db.tickets).toEqual([
      {
        p_device_token: TOKEN,
        p_app_version: "0.1.7",
        p_category: "bug",
        p_subject: "  Help  ",
        p_message: "It <script>x</script> broke",
        p_platform: "macos",
        p_diagnostics: diagnostics,
      },
    ]);
  });

  it("takes a subject of other whitespace as text, as the agent and the database do", async () => {
    const db = new TicketDatabase();
    const res = await createHandler(db)(request({ ...valid, subject: "\u00a0" }, { token: TOKEN }));
    expect(res.status).toBe(200);
  });

  it("refuses a body over the limit without reading it", async () => {
    const db = new TicketDatabase();
    const req = new Request("http://functions.test/submit-support-ticket", {
      method: "POST",
      headers: { "X-Device-Token": TOKEN, "Content-Length": String(MAX_BODY_BYTES + 1) },
      body: "{}",
    });
    const res = await createHandler(db)(req);
    expect(res.status).toBe(413);
    const big = JSON.stringify({ ...valid, message: "x".repeat(MAX_BODY_BYTES) });
    expect((await createHandler(db)(request(null, { token: TOKEN, raw: big }))).status).toBe(413);
    expect(db.tickets).toEqual([]);
  });

  it("stops reading a chunked body at the limit", async () => {
    const db = new TicketDatabase();
    const chunk = new Uint8Array(64 * 1024).fill(0x20);
    let pulled = 0;
    const endless = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (pulled > 4 * MAX_BODY_BYTES) return controller.close(); // bounded, should it read on
        pulled += chunk.byteLength;
        controller.enqueue(chunk);
      },
    });
    const req = new Request("http://functions.test/submit-support-ticket", {
      method: "POST",
      headers: { "X-Device-Token": TOKEN },
      body: endless,
      duplex: "half",
    } as RequestInit);
    const res = await createHandler(db)(req);
    expect(res.status).toBe(413);
    expect(pulled).toBeLessThanOrEqual(MAX_BODY_BYTES + 2 * chunk.byteLength);
    expect(db.tickets).toEqual([]);
  });

  it.each([
    { refusal: "subject_too_long", status: 400, body: { error: "invalid_request", message: "subject_too_long" } },
    {
      refusal: "diagnostics_too_long",
      status: 400,
      body: { error: "invalid_request", message: "diagnostics_too_long" },
    },
    { refusal: "too_many_tickets", status: 429, body: { error: "rate_limited", message: "too_many_tickets" } },
  ])("answers the database's refusal $refusal with its words", async ({ refusal, status, body }) => {
    const db = new TicketDatabase();
    const limiting: Database = {
      rpc: async (fn, args) =>
        fn === "submit_support_ticket" ? { data: null, error: { message: refusal, code: "P0001" } } : db.rpc(fn, args),
    };
    const res = await createHandler(limiting)(request(valid, { token: TOKEN }));
    expect(res.status).toBe(status);
    expect(await res.json()).toEqual(body);
  });

  it("answers 500 without the database's text when it fails, and 401 when the device went away meanwhile", async () => {
    const logged: unknown[] = [];
    const original = console.error;
    console.error = (...args: unknown[]) => logged.push(args.join(" "));
    try {
      for (const fn of ["support_token_valid", "submit_support_ticket"]) {
        const db = new TicketDatabase();
        db.failing = fn;
        const res = await createHandler(db)(request(valid, { token: TOKEN }));
        expect(res.status).toBe(500);
        expect(await res.json()).toEqual({ error: "internal", message: "The ticket could not be stored." });
      }
    } finally {
      console.error = original;
    }
    expect(logged).toEqual([
      "submit-support-ticket: support_token_valid: connection refused",
      "submit-support-ticket: submit_support_ticket: connection refused",
    ]);
    const db = new TicketDatabase();
    const removing: Database = {
      rpc: async (fn, args) => {
        const answer = await db.rpc(fn, args);
        if (fn === "support_token_valid") db.tokens.clear();
        return answer;
      },
    };
    const res = await createHandler(removing)(request(valid, { token: TOKEN }));
    expect(res.status).toBe(401);
    expect((await res.json()).error).toBe("invalid_token");
  });
});
