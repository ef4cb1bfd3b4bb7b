// The database through the project's REST endpoint, with the service key the edge runtime provides: two small
// calls need no client library.
import type { Database, RpcResult } from "./handler.ts";

export function restDatabase(baseUrl: string, serviceKey: string, fetchFn: typeof fetch = fetch): Database {
  const root = baseUrl.replace(/\/+$/, "");
  return {
    async rpc(fn: string, args: Record<string, unknown>): Promise<RpcResult> {
      let res: Response;
      try {
        res = await fetchFn(`${root}/rest/v1/rpc/${encodeURIComponent(fn)}`, {
          method: "POST",
          headers: {
            apikey: serviceKey,
            Authorization: `Bearer ${serviceKey}`,
            "Content-Type": "application/json",
          },
          body: JSON.stringify(args),
        });
      } catch (e) {
        return { data: null, error: { message: `database unreachable: ${String(e)}` } };
      }
      const text = await res.text();
      let body: unknown = null;
      try {
        body = text === "" ? null : JSON.parse(text);
      } catch {
        return { data: null, error: { message: `unreadable answer (HTTP ${res.status})` } };
      }
      if (!res.ok) {
        const e = (typeof body === "object" && body !== null ? body : {}) as { message?: unknown; code?: unknown };
        return {
          data: null,
          error: {
            message: typeof e.message === "string" ? e.message : `HTTP ${res.status}`,
            ...(typeof e.code === "string" ? { code: e.code } : {}),
          },
        };
      }
      return { data: body, error: null };
    },
  };
}
