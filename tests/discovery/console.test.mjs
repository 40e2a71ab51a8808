// The console in a real browser: headless Chromium against the built gateway. Signs in with a
// key, runs aliases with the keyboard, sees output, status and exit code, sees a parameter error
// beside its field, downloads a zip and checks its bytes, and shows hostile output as text.
// Screenshots go to TOLVAN_ARTIFACTS: console.png (the example configuration, the README's
// picture) and console-phone.png.
//
// Live output and results through jobs need a gateway that answers /jobs; they are checked
// whenever it does, and TOLVAN_REQUIRE_JOBS=1 makes their absence a failure.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { Browser } from "./browser.mjs";
import { gatewayBinary, startGateway, token } from "./gateway.mjs";

const artifacts = process.env.TOLVAN_ARTIFACTS || os.tmpdir();
let gateway;
let browser;
let page;
let jobs = false;  // whether the gateway runs jobs and streams live output
let downloads;

before(async () => {
  gateway = await startGateway(gatewayBinary());
  const probe = await fetch(gateway.url + "/jobs", { headers: { "X-API-Key": "alice-key" } });
  jobs = probe.status === 200;
  if (process.env.TOLVAN_REQUIRE_JOBS === "1") assert.ok(jobs, "the gateway does not answer /jobs");
  browser = await Browser.launch();
  page = await browser.newPage();
  downloads = mkdtempSync(path.join(os.tmpdir(), "tolvan-downloads-"));
  await browser.send("Browser.setDownloadBehavior", {
    behavior: "allowAndName", downloadPath: downloads, eventsEnabled: true,
  });
  await page.viewport(1100, 760);
});

after(async () => {
  await browser?.close();
  await gateway?.stop();
  if (downloads) rmSync(downloads, { recursive: true, force: true });
});

const text = (selector) => `(document.querySelector(${JSON.stringify(selector)})?.textContent ?? "")`;
const visible = (selector) => `(() => { const e = document.querySelector(${JSON.stringify(selector)});
  return !!e && !e.closest("[hidden]"); })()`;

// Chooses an alias by typing into the filter and pressing Enter, as a person at a keyboard would.
async function choose(name) {
  await page.eval(`document.getElementById("filter").value = ""; document.getElementById("filter").focus()`);
  await page.type(name);
  await page.until(`document.querySelector("#alias-list button")?.dataset.alias === ${JSON.stringify(name)}`);
  await page.press("Enter");
  await page.until(`${text("#alias-name")} === ${JSON.stringify(name)}`);
}

async function fill(param, value) {
  await page.eval(`(() => { const i = document.querySelector('[data-param=${JSON.stringify(param)}] input');
    i.value = ""; i.focus(); })()`);
  if (value) await page.type(value);
}

// Presses Enter (in a field, or on the Run button: either runs) and waits for the run's end.
async function runAndWait() {
  // The previous run's duration is cleared first, so only this run's end can satisfy the wait.
  await page.eval(`document.getElementById("duration").textContent = "–"`);
  await page.press("Enter");
  await page.until(`!document.getElementById("run").disabled && ${text("#duration")} !== "–"`, 20000);
}

test("sign in with a key: the page keeps it in the tab only and lists the aliases", async () => {
  await page.goto(gateway.url + "/");
  assert.equal(await page.eval("location.pathname"), "/ui/");
  await page.until(visible("#secret"));
  await page.eval(`document.getElementById("secret").focus()`);
  await page.type("wrong-key");
  await page.press("Enter");
  await page.until(`${text("#login-error")}.includes("not accepted")`);
  assert.equal(await page.eval("sessionStorage.length"), 0);

  await page.eval(`document.getElementById("secret").focus()`);
  await page.type("alice-key");
  await page.press("Enter");
  await page.until(visible("#alias-list button"));
  const names = await page.eval(`[...document.querySelectorAll("#alias-list button")].map(b => b.dataset.alias)`);
  assert.deepEqual(names, ["<img src=x onerror=window.pwned=3>", "boxed.secret-image", "chatty",
    "divide", "facts", "greet", "hostile", "pack"]);
  // The hostile alias name is text, not an element.
  assert.equal(await page.eval(`document.querySelectorAll("img").length`), 0);
  assert.equal(await page.eval(`JSON.parse(sessionStorage.getItem("tolvan.credential")).secret`), "alice-key");
  assert.equal(await page.eval("localStorage.length + document.cookie.length"), 0);

  // From the filter, Tab reaches the first alias and Enter opens its form.
  assert.equal(await page.eval("document.activeElement.id"), "filter");
  await page.press("Tab");
  assert.equal(await page.eval("document.activeElement.dataset.alias"), names[0]);
  await page.press("Enter");
  await page.until(`${text("#alias-name")} === ${JSON.stringify(names[0])}`);
  assert.equal(await page.eval(`document.querySelectorAll("img").length`), 0);
});

test("the form marks required fields, fills defaults and shows validators", async () => {
  await choose("greet");
  const fields = await page.eval(`[...document.querySelectorAll("#fields .field")].map(f => ({
    name: f.dataset.param, required: !!f.querySelector(".required"),
    value: f.querySelector("input").value, hint: f.querySelector(".hint").textContent }))`);
  assert.deepEqual(fields, [
    { name: "name", required: true, value: "", hint: "Whole value matches [A-Za-z][A-Za-z ]{0,19}" },
    { name: "greeting", required: false, value: "Hello", hint: "Whole value matches [A-Za-z]*" },
  ]);
  assert.equal(await page.eval("document.activeElement.name"), "name");  // ready to type
});

test("a run shows its output, status, exit code and duration", async () => {
  await choose("greet");
  await fill("name", "World");
  await runAndWait();
  assert.equal(await page.eval(text("#status")), "200 OK");
  assert.equal(await page.eval(text("#exit-code")), "0");
  assert.match(await page.eval(text("#duration")), /^\d+ ms$|^\d+\.\d\d s$/);
  const shown = jobs ? text("#live-output") : text("#output-text");
  assert.equal(await page.eval(shown), "Hello, World!\n");

  await choose("divide");
  await fill("a", "7");
  await fill("b", "0");
  await runAndWait();
  assert.equal(await page.eval(text("#status")), "400 Division by zero");
  assert.equal(await page.eval(text("#exit-code")), "2");
});

test("parameter errors appear beside their fields", async () => {
  await choose("greet");
  await fill("name", "R2-D2");
  await fill("greeting", "");
  await runAndWait();
  assert.equal(await page.eval(text("#status")), "400 Bad Request");
  const error = await page.eval(text('[data-param="name"] .error'));
  assert.match(error, /^Parameter 'name' failed validation/);
  assert.equal(await page.eval(`document.querySelector('[data-param="name"] input').getAttribute("aria-invalid")`), "true");
  assert.equal(await page.eval(text('[data-param="greeting"] .error')), "");
  assert.equal(await page.eval("document.activeElement.name"), "name");

  await fill("name", "");
  await runAndWait();
  assert.equal(await page.eval(text('[data-param="name"] .error')), "Missing required parameter: name");
});

test("hostile output is shown as text and runs nothing", async () => {
  await choose("hostile");
  await page.eval(`document.getElementById("run").focus()`);
  await runAndWait();
  const shown = jobs ? text("#live-output") : text("#output-text");
  assert.equal(await page.eval(shown),
    `<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>\n`);
  assert.equal(await page.eval(`document.querySelectorAll("img, script:not([src])").length`), 0);
  assert.equal(await page.eval("typeof window.pwned"), "undefined");
  assert.deepEqual(page.errors, []);
});

test("JSON output is pretty-printed", async () => {
  await choose("facts");
  assert.equal(await page.eval(`document.getElementById("live").checked`), false);
  await page.eval(`document.getElementById("run").focus()`);
  await runAndWait();
  assert.equal(await page.eval(text("#output-text")),
    JSON.stringify({ out: "one\n", code: 0 }, null, 2));
});

test("a zip is offered as a download with its name, and its bytes are the archive", async () => {
  await choose("pack");
  assert.equal(await page.eval(`document.getElementById("live").checked`), false);
  await page.eval(`document.getElementById("run").focus()`);
  await page.press("Enter");
  await page.until(visible("#download"));
  assert.equal(await page.eval(`document.getElementById("download").download`), "pack.zip");
  const begun = browser.waitFor("Browser.downloadWillBegin");
  const done = browser.waitFor("Browser.downloadProgress", (p) => p.state === "completed", 15000);
  await page.click("#download");
  assert.equal((await begun).suggestedFilename, "pack.zip");
  const { guid } = await done;
  const file = path.join(downloads, guid);
  const listing = execFileSync("unzip", ["-Z1", file], { encoding: "utf8" }).split("\n").filter(Boolean);
  assert.deepEqual(listing.filter((n) => !n.endsWith("/")).sort(), ["a.txt", "sub/b.txt"]);
  assert.equal(execFileSync("unzip", ["-p", file, "a.txt"], { encoding: "utf8" }), "alpha\n");
  assert.equal(execFileSync("unzip", ["-p", file, "sub/b.txt"], { encoding: "utf8" }), "beta");
  assert.deepEqual(readdirSync(downloads).length, 1);
});

test("live output tells standard output from standard error", async (t) => {
  if (!jobs) return t.skip("the gateway runs no jobs");
  await choose("chatty");
  assert.equal(await page.eval(`document.getElementById("live").checked`), true);
  await page.eval(`document.getElementById("run").focus()`);
  await page.press("Enter");
  // The first line is there while the command still runs.
  await page.until(`${text("#live-output .stdout")} === "first\\n"`);
  assert.equal(await page.eval(`document.getElementById("run").disabled`), true);
  await page.until(`!document.getElementById("run").disabled`);
  const lines = await page.eval(`[...document.querySelectorAll("#live-output span")].map(s => [s.className, s.textContent])`);
  assert.deepEqual(lines, [["stdout", "first\n"], ["stderr", "warning\n"], ["stdout", "last\n"]]);
  assert.equal(await page.eval(text("#status")), "200 OK");
});

test("readable at phone width, signed out with the tab", async () => {
  await page.viewport(390, 800, true);
  await choose("greet");
  await fill("name", "Phone");
  await runAndWait();
  assert.ok(await page.eval("document.documentElement.scrollWidth <= window.innerWidth"),
    "the page is wider than the screen");
  writeFileSync(path.join(artifacts, "console-phone.png"), await page.screenshot());
  await page.click("#sign-out");
  await page.until(visible("#secret"));
  assert.equal(await page.eval("sessionStorage.length"), 0);
});

test("sign in with a token: it is sent as a bearer token", async () => {
  await page.viewport(1100, 760);
  await page.goto(gateway.url + "/ui/");
  await page.until(visible("#secret"));
  await page.click('input[name="kind"][value="token"]');
  await page.eval(`document.getElementById("secret").focus()`);
  await page.type(token(["divide", "greet", "ghost"]));
  await page.press("Enter");
  await page.until(visible("#alias-list button"));
  assert.deepEqual(await page.eval(`[...document.querySelectorAll("#alias-list button")]
    .map(b => b.dataset.alias)`), ["divide", "greet"]);
  assert.equal(await page.eval(text("#who")), "Signed in with a token");
  await choose("greet");
  await fill("name", "Token");
  await runAndWait();
  assert.equal(await page.eval(text("#status")), "200 OK");
  await page.click("#sign-out");
  await page.until(visible("#secret"));
});

test("the example configuration, as the README shows it", async () => {
  const examples = fileURLToPath(new URL("../../examples/", import.meta.url));
  const example = await startGateway(gatewayBinary(), "", {
    aliases: path.join(examples, "aliases.d"), auth: path.join(examples, "auth.d"),
  });
  try {
    const key = readFileSync(path.join(examples, "auth.d/demo.yaml"), "utf8").match(/demo-key-\w+/)[0];
    await page.viewport(1100, 700);
    await page.goto(example.url + "/");
    await page.until(visible("#secret"));
    await page.eval(`document.getElementById("secret").focus()`);
    await page.type(key);
    await page.press("Enter");
    await page.until(visible("#alias-list button"));
    await page.click('#alias-list button[data-alias="greet"]');
    await page.until(`${text("#alias-name")} === "greet"`);
    await fill("name", "World");
    await runAndWait();
    assert.equal(await page.eval(text("#status")), "200 OK");
    writeFileSync(path.join(artifacts, "console.png"), await page.screenshot());
  } finally {
    await example.stop();
  }
});
