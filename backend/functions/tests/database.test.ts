import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { restDatabase } from "../submit-support-ticket/database.ts";

interface Seen {
  method?: string;
  url?: string;
  headers: IncomingMessage["headers"];
  body: string;
}

// A loopback server standing where the project's REST endpoint would be.
let server: Server;
let base = "";
const seen: Seen[] = [];
let answer: { status: number; body: string } = { status: 200, body: "true" };

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(answer.status, { "Content-Type": "application/json" });
      res.end(answer.body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe("restDatabase", () => {
  it("posts the arguments to /rest/v1/rpc/{name} with the service key", async () => {
    seen.length = 0;
    answer = { status: 200, body: '"00000000-0000-4000-8000-000000000001"' };
    const db = restDatabase(`${base}//`, "service-key");
    const result = await db.rpc("submit_support_ticket", { p_device_token: "t", p_diagnostics: null });
    expect(result).toEqual({ data: "00000000-0000-4000-8000-000000000001", error: null });
    expect(seen).toHaveLength(1);
    expect(seen[0].method).toBe("POST");
    expect(seen[0].url).toBe("/rest/v1/rpc/submit_support_ticket");
    expect(seen[0].headers.apikey).toBe("service-key");
    expect(seen[0].headers.authorization).toBe("Bearer service-key");
    expect(seen[0].headers["content-type"]).toBe("application/json");
    expect(JSON.parse(seen[0].body)).toEqual({ p_device_token: "t", p_diagnostics: null });
  });

  it.each([
    {
      name: "a raised exception",
      status: 400,
      body: '{"code":"P0001","details":null,"hint":null,"message":"invalid_token"}',
      error: { message: "invalid_token", code: "P0001" },
    },
    { name: "an error without a body", status: 503, body: "", error: { message: "HTTP 503" } },
    { name: "an answer that is not JSON", status: 200, body: "<html>", error: { message: "unreadable answer (HTTP 200)" } },
  ])("reports $name as an error", async ({ status, body, error }) => {
    answer = { status, body };
    expect(await restDatabase(base, "k").rpc("support_token_valid", { p_device_token: "t" })).toEqual({ data: null, error });
  });

  it("reports an unreachable database as an error", async () => {
    const closed = restDatabase("http://127.0.0.1:1", "k");
    const result = await closed.rpc("support_token_valid", { p_device_token: "t" });
    expect(result.data).toBeNull();
    expect(result.error?.message).toMatch(/^database unreachable/);
  });
});
