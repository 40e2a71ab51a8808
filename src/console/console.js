// The console: signs in with an API key or a token, lists the caller's aliases and runs them.
//
// The credential lives in sessionStorage only (gone with the tab) and goes out in a header on
// every request, never in an address or a cookie. Every text from the server (names, patterns,
// output, errors) reaches the page through textContent, never as markup.
"use strict";

(() => {
  const STORE = "tolvan.credential";
  const $ = (id) => document.getElementById(id);

  let aliases = [];       // from /aliases
  let contentTypes = {};  // alias name -> declared output type, from /openapi.json
  let current = null;     // the alias whose form is shown
  let busy = false;

  // --- credential -------------------------------------------------------------------------

  function credential() {
    try {
      return JSON.parse(sessionStorage.getItem(STORE));
    } catch {
      return null;
    }
  }

  function authHeaders() {
    const c = credential();
    if (!c) return {};
    return c.kind === "token" ? { Authorization: "Bearer " + c.secret } : { "X-API-Key": c.secret };
  }

  class SignedOut extends Error {}

  async function call(path, options = {}) {
    const headers = Object.assign({}, options.headers || {}, authHeaders());
    const response = await fetch(path, Object.assign({}, options, { headers, cache: "no-store" }));
    if (response.status === 401) throw new SignedOut();
    return response;
  }

  function signOut(message) {
    sessionStorage.removeItem(STORE);
    aliases = [];
    current = null;
    $("workspace").hidden = true;
    $("sign-out").hidden = true;
    $("who").textContent = "";
    $("login").hidden = false;
    $("login-error").textContent = message || "";
    $("secret").value = "";
    $("secret").focus();
  }

  // --- alias list ---------------------------------------------------------------------------

  async function loadAliases() {
    const response = await call("/aliases");
    if (!response.ok) throw new Error("The alias list could not be read (" + response.status + ")");
    aliases = (await response.json()).aliases;
    contentTypes = {};
    try {
      const doc = await (await call("/openapi.json")).json();
      for (const [path, item] of Object.entries(doc.paths || {})) {
        if (!path.startsWith("/run/") || !item.post) continue;
        const ok = Object.entries(item.post.responses || {}).find(([s]) => s.startsWith("2"));
        const types = ok && ok[1].content ? Object.keys(ok[1].content) : [];
        const declared = types.find((t) => t !== "text/event-stream");
        contentTypes[decodeURIComponent(path.slice(5))] = declared;
      }
    } catch (e) {
      if (e instanceof SignedOut) throw e;  // the description only refines the defaults
    }
  }

  function renderList() {
    const words = $("filter").value.trim().toLowerCase();
    const list = $("alias-list");
    list.replaceChildren();
    const shown = aliases.filter((a) => a.name.toLowerCase().includes(words));
    for (const alias of shown) {
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.alias = alias.name;
      if (current && current.name === alias.name) button.setAttribute("aria-current", "true");
      const name = document.createElement("span");
      name.textContent = alias.name;
      const kind = document.createElement("span");
      kind.className = "kind";
      kind.textContent = alias.type;
      button.append(name, kind);
      button.addEventListener("click", () => choose(alias));
      const item = document.createElement("li");
      item.append(button);
      list.append(item);
    }
    $("list-note").textContent = aliases.length === 0 ? "This key may run no alias."
      : shown.length === 0 ? "No alias matches the filter." : "";
    return shown;
  }

  // --- the form ------------------------------------------------------------------------------

  function choose(alias) {
    if (busy) return;
    current = alias;
    renderList();
    $("placeholder").hidden = true;
    $("run-form").hidden = false;
    $("result").hidden = true;
    $("alias-name").textContent = alias.name;
    $("alias-type").textContent = alias.type;
    $("form-error").textContent = "";
    const fields = $("fields");
    fields.replaceChildren();
    alias.parameters.forEach((p, i) => fields.append(field(p, i)));
    const type = contentTypes[alias.name];
    $("live").checked = alias.output === "single_value" && (!type || type.startsWith("text/"));
    const first = fields.querySelector("input");
    (first || $("run")).focus();
  }

  function field(p, i) {
    const wrap = document.createElement("div");
    wrap.className = "field";
    wrap.dataset.param = p.name;
    const id = "param-" + i;
    const label = document.createElement("label");
    label.htmlFor = id;
    label.textContent = p.name;
    if (p.required) {
      const mark = document.createElement("span");
      mark.className = "required";
      mark.textContent = "(required)";
      label.append(mark);
    }
    const input = document.createElement("input");
    input.type = "text";
    input.id = id;
    input.name = p.name;
    input.autocomplete = "off";
    input.spellcheck = false;
    if (p.default !== null) input.value = p.default;
    if (p.required) input.setAttribute("aria-required", "true");
    const hint = document.createElement("p");
    hint.className = "hint";
    hint.id = id + "-hint";
    if (p.validator !== null) {
      const code = document.createElement("code");
      code.textContent = p.validator;
      hint.append("Whole value matches ", code);
    } else {
      hint.textContent = "Any text";
    }
    const error = document.createElement("p");
    error.className = "error";
    error.id = id + "-error";
    input.setAttribute("aria-describedby", hint.id + " " + error.id);
    wrap.append(label, input, hint, error);
    return wrap;
  }

  function parameters() {
    const values = {};
    for (const input of $("fields").querySelectorAll("input")) {
      if (input.value !== "") values[input.name] = input.value;
    }
    return values;
  }

  // Puts each problem of a 400 beside its field; the others above the Run button.
  function showParameterErrors(messages) {
    const rest = [];
    const wraps = [...$("fields").querySelectorAll(".field")];
    for (const message of messages) {
      const wrap = wraps.find((w) => message === "Missing required parameter: " + w.dataset.param ||
        message.startsWith("Parameter '" + w.dataset.param + "' failed validation"));
      if (!wrap) {
        rest.push(message);
        continue;
      }
      const error = wrap.querySelector(".error");
      error.textContent = error.textContent ? error.textContent + " " + message : message;
      wrap.querySelector("input").setAttribute("aria-invalid", "true");
    }
    $("form-error").textContent = rest.join(" ");
    const invalid = $("fields").querySelector('[aria-invalid="true"]');
    if (invalid) invalid.focus();
  }

  function clearErrors() {
    $("form-error").textContent = "";
    for (const wrap of $("fields").querySelectorAll(".field")) {
      wrap.querySelector(".error").textContent = "";
      wrap.querySelector("input").removeAttribute("aria-invalid");
    }
  }

  // --- running -------------------------------------------------------------------------------

  async function run(event) {
    event.preventDefault();
    if (busy || !current) return;
    const alias = current;
    const live = $("live").checked;
    busy = true;
    $("run").disabled = true;
    clearErrors();
    resetResult(live);
    const started = performance.now();
    try {
      const headers = { "Content-Type": "application/json" };
      if (live) headers.Accept = "text/event-stream";
      else headers.Prefer = "respond-async";
      let response = await call("/run/" + encodeURIComponent(alias.name), {
        method: "POST", headers, body: JSON.stringify(parameters()),
      });
      if (response.status === 202) response = await jobResult(response);
      const type = response.headers.get("Content-Type") || "";
      if (!type.startsWith("text/event-stream")) await finish(alias, response);
      else if (!(await readStream(response))) {
        // The run goes on at the server; only this view of it ended.
        setStatus("Unknown: the connection ended before the result", false);
      }
    } catch (e) {
      if (e instanceof SignedOut) return signOut("The key or token is no longer accepted.");
      setStatus("No answer", false);
      $("run-error").textContent = "The request failed: " + e.message;
    } finally {
      $("duration").textContent = formatDuration(performance.now() - started);
      busy = false;
      $("run").disabled = false;
    }
  }

  // Waits for an asynchronous job's answer: the answer the run would have had.
  async function jobResult(accepted) {
    const body = await accepted.json();
    const location = accepted.headers.get("Location") || "/jobs/" + encodeURIComponent(body.job);
    setStatus("Running (job " + body.job + ")", null);
    for (;;) {
      const response = await call(location + "/result?wait=30");
      if (response.status !== 409) return response;
      const problem = await response.clone().json().catch(() => ({}));
      if (problem.error !== "Job still running") return response;
    }
  }

  function resetResult(live) {
    $("result").hidden = false;
    setStatus("Running…", null);
    $("exit-code").textContent = "–";
    $("duration").textContent = "–";
    $("run-error").textContent = "";
    $("live-output").replaceChildren();
    $("live-output").hidden = !live;
    $("output").replaceChildren();
  }

  function setStatus(text, ok) {
    const dd = $("status");
    dd.textContent = text;
    dd.className = ok === null ? "" : ok ? "good" : "bad";
  }

  // Server-Sent Events read from the response body: lines as they come, then the result.
  // Returns whether the result came.
  async function readStream(response) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    let result = false;
    for (;;) {
      const { value, done } = await reader.read();
      buffer += decoder.decode(value || new Uint8Array(), { stream: !done });
      const events = buffer.split(/\r\n\r\n|\n\n|\r\r/);
      buffer = events.pop();
      for (const block of events) result = onEvent(block) || result;
      if (done) break;
    }
    if (buffer.trim()) result = onEvent(buffer) || result;
    return result;
  }

  function onEvent(block) {
    let name = "message";
    const data = [];
    for (const line of block.split(/\r\n|\n|\r/)) {
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const key = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (key === "event") name = value;
      else if (key === "data") data.push(value);
    }
    const text = data.join("\n");
    if (name === "stdout" || name === "stderr") {
      const line = document.createElement("span");
      line.className = name;
      line.textContent = text + "\n";
      $("live-output").append(line);
    } else if (name === "result") {
      const result = JSON.parse(text);
      setStatus(result.status + " " + result.reason, result.status < 400);
      $("exit-code").textContent = result.exit_code === null ? "–" : String(result.exit_code);
      if (result.error) $("run-error").textContent = result.error;
      return true;
    }
    return false;
  }

  // A complete answer: a run's own (synchronous, or a job's result) or an early refusal.
  async function finish(alias, response) {
    setStatus(response.status + " " + response.statusText, response.status < 400);
    const exitCode = response.headers.get("X-Exit-Code");
    $("exit-code").textContent = exitCode === null ? "–" : exitCode;
    const type = (response.headers.get("Content-Type") || "").toLowerCase();
    if (exitCode === null && type.startsWith("application/json")) {
      const problem = await response.json().catch(() => ({}));
      if (response.status === 400 && Array.isArray(problem.errors)) {
        showParameterErrors(problem.errors);
      }
      $("run-error").textContent = problem.error || "";
      return;
    }
    const blob = await response.blob();
    if (type.startsWith("text/")) {
      showText(await blob.text());
    } else if (/^application\/([\w.+-]*\+)?json/.test(type)) {
      const text = await blob.text();
      try {
        showText(JSON.stringify(JSON.parse(text), null, 2));
      } catch {
        showText(text);
      }
    } else {
      offerDownload(alias, blob, type);
    }
  }

  function showText(text) {
    const pre = document.createElement("pre");
    pre.id = "output-text";
    pre.textContent = text;
    $("output").replaceChildren(pre);
  }

  const EXTENSIONS = {
    "application/zip": "zip", "application/gzip": "gz", "application/x-tar": "tar",
    "application/pdf": "pdf", "image/png": "png", "image/jpeg": "jpg", "text/csv": "csv",
  };

  function offerDownload(alias, blob, type) {
    const base = type.split(";")[0].trim();
    const stem = alias.name.replace(/[^\w.-]+/g, "_").replace(/^[._]+/, "") || "output";
    const link = document.createElement("a");
    link.id = "download";
    link.href = URL.createObjectURL(blob);
    link.download = stem + "." + (EXTENSIONS[base] || "bin");
    link.textContent = "Download " + link.download + " (" + formatSize(blob.size) + ")";
    $("output").replaceChildren(link);
    link.focus();
  }

  function formatSize(bytes) {
    if (bytes < 1024) return bytes + " bytes";
    if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + " KiB";
    return (bytes / 1024 / 1024).toFixed(1) + " MiB";
  }

  function formatDuration(ms) {
    return ms < 1000 ? Math.round(ms) + " ms" : (ms / 1000).toFixed(2) + " s";
  }

  // --- start ---------------------------------------------------------------------------------

  async function enter() {
    try {
      await loadAliases();
    } catch (e) {
      if (e instanceof SignedOut) return signOut("The key or token was not accepted.");
      return signOut(e.message);
    }
    $("login").hidden = true;
    $("workspace").hidden = false;
    $("sign-out").hidden = false;
    $("who").textContent = credential().kind === "token" ? "Signed in with a token"
      : "Signed in with an API key";
    renderList();
    $("filter").focus();
  }

  function start() {
    $("login-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const secret = $("secret").value.trim();
      if (!secret) return;
      const kind = document.querySelector('input[name="kind"]:checked').value;
      sessionStorage.setItem(STORE, JSON.stringify({ kind, secret }));
      $("secret").value = "";
      enter();
    });
    $("sign-out").addEventListener("click", () => signOut(""));
    $("filter").addEventListener("input", renderList);
    $("filter").addEventListener("keydown", (event) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      const first = renderList()[0];
      if (first) choose(first);
    });
    $("run-form").addEventListener("submit", run);
    if (credential()) enter();
    else signOut("");
  }

  start();
})();
