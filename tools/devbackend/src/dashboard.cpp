/*
 * Holds the dashboard's markup, script and style as string literals compiled into the program. The
 * script moves the key from the address's fragment into sessionStorage, clears it from the address
 * and sends it as the apikey header with each request. Every two seconds, and after each action
 * that succeeds, it fetches devices, commands and tickets together and redraws them. Devices are
 * drawn first, because that fills the map in which the commands and tickets look up device names.
 * A missing key or a 401 answer brings up the key form.
 */
#include "dashboard.h"

namespace orvanta::devbackend {

// The script finds elements by id, so an id changed here must change there too. Each data-for
// value names a field group in the script's FIELDS_OF: choosing keep_awake_start shows both
// duration labels and hides the other groups, while labels without data-for stay visible. Table
// rows and the options of both selects are filled in by the script, whose defer attribute makes it
// wait until these elements exist. The pairing code is a text field, so leading zeros survive. The
// literal ends at the first closing parenthesis followed by page and a quote, so the markup must
// not contain that sequence.
const std::string_view kDashboardHtml = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvanta devbackend</title>
<link rel="stylesheet" href="/dashboard.css">
<script src="/dashboard.js" defer></script>
</head>
<body>
<header>
  <h1>Orvanta devbackend</h1>
  <p id="status" role="status"></p>
</header>

<section id="key-section" hidden>
  <h2>Key</h2>
  <form id="key-form">
    <label>Local key <input id="key-input" autocomplete="off" required></label>
    <button type="submit">Use key</button>
  </form>
</section>

<section>
  <h2>Claim a device</h2>
  <form id="claim-form">
    <label>Pairing code <input id="claim-code" inputmode="numeric" maxlength="6" pattern="[0-9]{6}"
      placeholder="123456" required></label>
    <button type="submit">Claim</button>
  </form>
</section>

<section>
  <h2>Devices</h2>
  <table>
    <thead><tr><th>Name</th><th>Online</th><th>Last heartbeat</th><th>Remote commands</th>
      <th>Keep awake until</th><th>Lid closed</th><th>Version</th><th>Rename</th></tr></thead>
    <tbody id="devices"></tbody>
  </table>
</section>

<section>
  <h2>Queue a command</h2>
  <form id="command-form">
    <label>Device <select id="command-device" required></select></label>
    <label>Action <select id="command-action"></select></label>
    <label data-for="delay">Delay (s) <input id="arg-delay" type="number" min="0" step="1"></label>
    <label data-for="duration">Duration (s) <input id="arg-duration" type="number" min="0" step="1"></label>
    <label data-for="duration">Lid closed <input id="arg-lid" type="checkbox"></label>
    <label data-for="notify">Title <input id="arg-title"></label>
    <label data-for="notify">Body <input id="arg-body"></label>
    <label data-for="cancel">Command id <input id="arg-command-id" placeholder="the pending command"></label>
    <label>Expires in (s) <input id="command-expires" type="number" step="1" value="300"></label>
    <button type="submit">Queue</button>
  </form>
</section>

<section>
  <h2>Commands</h2>
  <table>
    <thead><tr><th>Queued</th><th>Device</th><th>Action</th><th>Payload</th><th>Expires</th><th>Status</th>
      <th>Error</th><th></th></tr></thead>
    <tbody id="commands"></tbody>
  </table>
</section>

<section>
  <h2>Support tickets</h2>
  <div id="tickets"></div>
</section>
</body>
</html>
)page";

// Every outside text reaches the page through textContent or a form value; nothing is parsed as markup.
const std::string_view kDashboardJs = R"page("use strict";

const KEY_STORE = "orvanta-devbackend-key";
const ACTIONS = ["lock", "sleep", "lock_sleep", "volume_up", "volume_down", "mute_toggle",
  "keep_awake_start", "keep_awake_stop", "media_play_pause", "send_notification", "cancel_pending_lock"];
const DELAYABLE = ["lock", "sleep", "lock_sleep"];
const FIELDS_OF = {
  lock: ["delay"], sleep: ["delay"], lock_sleep: ["delay"], keep_awake_start: ["duration"],
  send_notification: ["notify"], cancel_pending_lock: ["cancel"],
};
const OPEN_STATES = ["queued", "held"];
const REFRESH_MS = 2000;

let deviceNames = new Map();

function takeKeyFromAddress() {
  const fromHash = new URLSearchParams(location.hash.slice(1)).get("key");
  if (fromHash) {
    sessionStorage.setItem(KEY_STORE, fromHash);
    history.replaceState(null, "", location.pathname);
  }
}

function key() {
  return sessionStorage.getItem(KEY_STORE) || "";
}

function showStatus(text) {
  document.getElementById("status").textContent = text;
}

async function api(method, path, body) {
  const init = { method, headers: { apikey: key() } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = text; }
  if (res.status === 401) document.getElementById("key-section").hidden = false;
  if (!res.ok) {
    const reason = data && (data.message || data.error);
    throw new Error(reason ? String(reason) : "HTTP " + res.status);
  }
  return data;
}

function el(tag, text) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function cell(row, text) {
  row.appendChild(el("td", text));
}

function when(iso) {
  return iso ? new Date(iso).toLocaleString() : "—";
}

function yesNo(flag) {
  return flag ? "yes" : "no";
}

function deviceLabel(d) {
  return d.display_name || d.name;
}

function renameControl(device) {
  const form = el("form");
  const input = el("input");
  input.value = device.display_name || "";
  input.placeholder = device.name;
  input.setAttribute("aria-label", "Display name");
  const button = el("button", "Rename");
  button.type = "submit";
  form.append(input, button);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const name = input.value.trim();
    run(api("POST", "/control/devices/" + encodeURIComponent(device.id) + "/rename",
      { display_name: name === "" ? null : name }), "Renamed.");
  });
  return form;
}

function renderDevices(devices) {
  deviceNames = new Map(devices.map((d) => [d.id, deviceLabel(d)]));
  fillDeviceSelect(devices);
  const body = document.getElementById("devices");
  // A refresh must not wipe a name being typed.
  if (body.contains(document.activeElement)) return;
  body.replaceChildren();
  for (const d of devices) {
    const row = el("tr");
    cell(row, deviceLabel(d));
    cell(row, d.online ? "online" : "offline");
    cell(row, when(d.last_seen_at));
    cell(row, d.remote_enabled ? "enabled" : "disabled");
    cell(row, d.keep_awake_until ? when(d.keep_awake_until) : "—");
    cell(row, yesNo(d.keep_awake_lid_closed));
    cell(row, d.app_version || "—");
    const rename = el("td");
    rename.appendChild(renameControl(d));
    row.appendChild(rename);
    body.appendChild(row);
  }
}

let deviceChoices = "";

function fillDeviceSelect(devices) {
  const choices = JSON.stringify(devices.map((d) => [d.id, deviceLabel(d)]));
  if (choices === deviceChoices) return;
  deviceChoices = choices;
  const select = document.getElementById("command-device");
  const chosen = select.value;
  select.replaceChildren();
  for (const d of devices) {
    const option = el("option", deviceLabel(d));
    option.value = d.id;
    select.appendChild(option);
  }
  if (devices.some((d) => d.id === chosen)) select.value = chosen;
}

function isDelayed(command) {
  const delay = command.payload && command.payload.delay_secs;
  return DELAYABLE.includes(command.action) && Number.isInteger(delay) && delay > 0;
}

// A delayed action waits on the Mac; only the Mac can drop it, so it is asked to through cancel_pending_lock.
function cancelCommand(command) {
  if (isDelayed(command)) {
    return run(api("POST", "/control/commands", {
      device_id: command.device_id, action: "cancel_pending_lock", payload: { command_id: command.id },
    }), "Asked the Mac to cancel it.");
  }
  return run(api("POST", "/control/commands/" + encodeURIComponent(command.id) + "/cancel"), "Cancelled.");
}

function renderCommands(commands) {
  const body = document.getElementById("commands");
  body.replaceChildren();
  for (const c of commands.slice().reverse()) {
    const row = el("tr");
    cell(row, when(c.created_at));
    cell(row, deviceNames.get(c.device_id) || c.device_id);
    cell(row, c.action);
    cell(row, JSON.stringify(c.payload));
    cell(row, when(c.expires_at));
    cell(row, c.status);
    cell(row, c.error || "");
    const actions = el("td");
    if (OPEN_STATES.includes(c.status)) {
      const button = el("button", "Cancel");
      button.type = "button";
      button.addEventListener("click", () => cancelCommand(c));
      actions.appendChild(button);
    }
    row.appendChild(actions);
    body.appendChild(row);
  }
}

function renderTickets(tickets) {
  const box = document.getElementById("tickets");
  box.replaceChildren();
  if (tickets.length === 0) box.appendChild(el("p", "No tickets yet."));
  for (const t of tickets.slice().reverse()) {
    const article = el("article");
    article.appendChild(el("h3", t.subject));
    article.appendChild(el("p", [when(t.created_at), deviceNames.get(t.device_id) || t.device_id,
      t.category, t.platform, t.app_version].join(" · ")));
    article.appendChild(el("pre", t.message));
    if (t.diagnostics !== null) {
      const details = el("details");
      details.appendChild(el("summary", "Diagnostics"));
      details.appendChild(el("pre", JSON.stringify(t.diagnostics, null, 2)));
      article.appendChild(details);
    }
    box.appendChild(article);
  }
}

function wholeNumber(id) {
  const value = document.getElementById(id).value;
  return value === "" ? undefined : Number(value);
}

function payloadFor(action) {
  const fields = FIELDS_OF[action] || [];
  const payload = {};
  if (fields.includes("delay") && wholeNumber("arg-delay") !== undefined) payload.delay_secs = wholeNumber("arg-delay");
  if (fields.includes("duration")) {
    if (wholeNumber("arg-duration") !== undefined) payload.duration_secs = wholeNumber("arg-duration");
    payload.lid_closed = document.getElementById("arg-lid").checked;
  }
  if (fields.includes("notify")) {
    const title = document.getElementById("arg-title").value;
    if (title !== "") payload.title = title;
    payload.body = document.getElementById("arg-body").value;
  }
  if (fields.includes("cancel")) {
    const id = document.getElementById("arg-command-id").value.trim();
    if (id !== "") payload.command_id = id;
  }
  return payload;
}

function showFieldsFor(action) {
  const fields = FIELDS_OF[action] || [];
  for (const label of document.querySelectorAll("label[data-for]")) {
    label.hidden = !fields.includes(label.dataset.for);
  }
}

async function run(promise, done) {
  try {
    await promise;
    showStatus(done);
    await refresh();
  } catch (err) {
    showStatus("Failed: " + err.message);
  }
}

async function refresh() {
  if (!key()) {
    document.getElementById("key-section").hidden = false;
    return;
  }
  try {
    const [devices, commands, tickets] = await Promise.all([
      api("GET", "/control/devices"), api("GET", "/control/commands"), api("GET", "/control/tickets")]);
    renderDevices(devices);
    renderCommands(commands);
    renderTickets(tickets);
  } catch (err) {
    showStatus("Cannot reach the backend: " + err.message);
  }
}

function wireForms() {
  document.getElementById("key-form").addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(KEY_STORE, document.getElementById("key-input").value.trim());
    document.getElementById("key-section").hidden = true;
    refresh();
  });
  document.getElementById("claim-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const input = document.getElementById("claim-code");
    run(api("POST", "/control/claim", { code: input.value.trim() }), "Claimed.").then(() => { input.value = ""; });
  });
  const action = document.getElementById("command-action");
  for (const name of ACTIONS) {
    const option = el("option", name);
    option.value = name;
    action.appendChild(option);
  }
  action.addEventListener("change", () => showFieldsFor(action.value));
  showFieldsFor(action.value);
  document.getElementById("command-form").addEventListener("submit", (event) => {
    event.preventDefault();
    run(api("POST", "/control/commands", {
      device_id: document.getElementById("command-device").value,
      action: action.value,
      payload: payloadFor(action.value),
      expires_in_secs: wholeNumber("command-expires") ?? 300,
    }), "Queued.");
  });
}

takeKeyFromAddress();
wireForms();
refresh();
setInterval(refresh, REFRESH_MS);
)page";

// The minimum height of #status holds its line open while it is empty, so the page does not jump
// when a message appears. The label[hidden] rule takes the fields that showFieldsFor hides out of
// the flex row, gaps included. Breaking inside words lets a long payload or id wrap within its
// table cell instead of widening the table. The pre-wrap setting keeps the line breaks of ticket
// messages and the indentation of the diagnostics JSON while still wrapping long lines.
const std::string_view kDashboardCss = R"page(body {
  font: 14px/1.4 system-ui, sans-serif;
  margin: 1.5rem;
  color: #1d1d1f;
}
h1 { font-size: 1.4rem; margin: 0; }
h2 { font-size: 1.1rem; margin-top: 1.8rem; }
#status { min-height: 1.2em; color: #555; }
table { border-collapse: collapse; width: 100%; }
th, td { border-bottom: 1px solid #ddd; padding: 0.3rem 0.5rem; text-align: left; vertical-align: top; }
td { word-break: break-word; }
form { display: flex; flex-wrap: wrap; gap: 0.6rem; align-items: center; }
label[hidden] { display: none; }
article { border: 1px solid #ddd; border-radius: 6px; padding: 0.6rem 0.8rem; margin-bottom: 0.8rem; }
article h3 { margin: 0 0 0.3rem; font-size: 1rem; }
pre { white-space: pre-wrap; margin: 0.3rem 0; }
)page";

}  // namespace orvanta::devbackend
