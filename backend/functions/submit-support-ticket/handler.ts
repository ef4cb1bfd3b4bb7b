// submit-support-ticket: a support ticket from a paired agent, authenticated by its device token (header
// X-Device-Token) on top of the project key the gateway checks. Answers, as the local reference backend does:
//   200 {"ok": true, "ticket_id"}         stored
//   401 {"error": "invalid_token", …}     no token, or one no device has (checked before the body)
//   400 {"error": "invalid_request", …}   the body is not a complete ticket, or a text is past its limit
//                                         ("subject_too_long", "diagnostics_too_long", ...: the database's words)
//   413 {"error": "invalid_request", …}   the body is past MAX_BODY_BYTES (reading stops there)
//   429 {"error": "rate_limited", "message": "too_many_tickets"}  20 tickets from this device in 24 hours
//   500 {"error": "internal", …}          the database failed; its own text goes to the function's log only
// The agent reads only the status and whether the body says "invalid_token".

/** The database as this function reaches it: PostgREST's rpc, the shape supabase-js's client.rpc() has. */
export interface Database {
  rpc(fn: string, args: Record<string, unknown>): PromiseLike<RpcResult>;
}

export interface RpcResult {
  data: unknown;
  error: { message: string; code?: string } | null;
}

// Diagnostics bundles (at most 1 MiB as the database stores them) ride along with tickets; the texts add little.
export const MAX_BODY_BYTES = 2 * 1024 * 1024;

const NOT_STORED = "The ticket could not be stored.";

const TEXT_FIELDS = ["app_version", "category", "message", "platform", "subject"] as const;

export interface Ticket {
  app_version: string;
  category: string;
  subject: string;
  message: string;
  platform: string;
  diagnostics: Record<string, unknown> | null;
}

function reply(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json; charset=utf-8", ...headers },
  });
}

function refuse(status: number, error: string, message: string, headers?: Record<string, string>): Response {
  return reply(status, { error, message }, headers);
}

// The same whitespace the agent and the database trim.
function trimmed(text: string): string {
  return text.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, "");
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The ticket in a request body, or what is wrong with it. */
export function parseTicket(text: string): Ticket | string {
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return "The body must be a JSON object.";
  }
  if (!isObject(body)) return "The body must be a JSON object.";
  for (const name of TEXT_FIELDS) {
    if (typeof body[name] !== "string") return `${name} must be a string`;
  }
  const diagnostics = body.diagnostics;
  if (!(diagnostics === null || isObject(diagnostics))) return "diagnostics must be an object or null";
  const ticket = {
    app_version: body.app_version as string,
    category: body.category as string,
    subject: body.subject as string,
    message: body.message as string,
    platform: body.platform as string,
    diagnostics,
  };
  if (trimmed(ticket.subject) === "") return "subject is empty";
  if (trimmed(ticket.message) === "") return "message is empty";
  return ticket;
}

/** The body as text, read as a stream and given up as soon as it passes the limit (a chunked body has no
 * length to check first); null when it is too large. */
async function bodyText(req: Request): Promise<string | null> {
  const declared = Number(req.headers.get("Content-Length") ?? "0");
  if (declared > MAX_BODY_BYTES) return null;
  if (!req.body) return "";
  const reader = req.body.getReader();
  const decoder = new TextDecoder();
  let size = 0;
  let text = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return text + decoder.decode();
    size += value.byteLength;
    if (size > MAX_BODY_BYTES) {
      await reader.cancel();
      return null;
    }
    text += decoder.decode(value, { stream: true });
  }
}

/** A database failure: its text stays in the function's log, the caller learns only that it failed. */
function internal(stage: string, message: string): Response {
  console.error(`submit-support-ticket: ${stage}: ${message}`);
  return refuse(500, "internal", NOT_STORED);
}

export function createHandler(db: Database): (req: Request) => Promise<Response> {
  return async (req) => {
    if (req.method !== "POST") return refuse(405, "method_not_allowed", "Use POST.", { Allow: "POST" });
    const token = req.headers.get("X-Device-Token") ?? "";
    if (token === "") return refuse(401, "invalid_token", "Unknown or missing device token.");
    const known = await db.rpc("support_token_valid", { p_device_token: token });
    if (known.error) return internal("support_token_valid", known.error.message);
    if (known.data !== true) return refuse(401, "invalid_token", "Unknown or missing device token.");

    const text = await bodyText(req);
    if (text === null) return refuse(413, "invalid_request", "The body is too large.");
    const ticket = parseTicket(text);
    if (typeof ticket === "string") return refuse(400, "invalid_request", ticket);

    const stored = await db.rpc("submit_support_ticket", {
      p_device_token: token,
      p_app_version: ticket.app_version,
      p_category: ticket.category,
      p_subject: ticket.subject,
      p_message: ticket.message,
      p_platform: ticket.platform,
      p_diagnostics: ticket.diagnostics,
    });
    if (stored.error) {
      // The device was removed between the two calls.
      if (stored.error.message === "invalid_token") {
        return refuse(401, "invalid_token", "Unknown or missing device token.");
      }
      if (/^[a-z_]+_too_long$/.test(stored.error.message)) {
        return refuse(400, "invalid_request", stored.error.message);
      }
      if (stored.error.message === "too_many_tickets") {
        return refuse(429, "rate_limited", "too_many_tickets");
      }
      return internal("submit_support_ticket", stored.error.message);
    }
    return reply(200, { ok: true, ticket_id: stored.data });
  };
}
