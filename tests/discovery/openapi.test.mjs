// GET /openapi.json of the running gateway, per caller: valid against the OpenAPI 3.1 schema,
// and showing exactly the aliases the caller may run, without commands, images, environment or
// paths. Also the console's routes as plain HTTP: redirect, headers, ETags, and `Console no`.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Validator } from "@seriousme/openapi-schema-validator";

import { gatewayBinary, startGateway } from "./gateway.mjs";

let gateway;
before(async () => { gateway = await startGateway(gatewayBinary()); });
after(async () => { await gateway?.stop(); });

async function description(headers) {
  const response = await fetch(gateway.url + "/openapi.json", { headers });
  assert.equal(response.status, 200);
  assert.equal(response.headers.get("content-type"), "application/json");
  return { text: await response.text() };
}

async function assertValid(doc) {
  const validator = new Validator();
  const result = await validator.validate(structuredClone(doc));
  assert.equal(validator.version, "3.1");
  assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
}

test("each caller's description is valid and lists exactly what it may run", async () => {
  const alice = await description({ "X-API-Key": "alice-key" });
  const doc = JSON.parse(alice.text);
  await assertValid(doc);
  const health = await (await fetch(gateway.url + "/health")).json();
  assert.equal(doc.openapi, "3.1.0");
  assert.equal(doc.info.version, health.version);
  assert.deepEqual(Object.keys(doc.paths).filter((p) => p.startsWith("/run/")), [
    "/run/%3Cimg%20src%3Dx%20onerror%3Dwindow.pwned%3D3%3E", "/run/boxed.secret-image",
    "/run/chatty", "/run/divide", "/run/facts", "/run/greet", "/run/hostile", "/run/pack",
  ]);
  assert.equal(doc.paths["/run/greet"].post.operationId, "run_greet");
  assert.equal(doc.paths["/run/boxed.secret-image"].post.operationId, "run_boxed_secret_image");
  // Nothing of a definition but its parameters, output kind and statuses.
  for (const secret of ["SECRET", "printf", "sharedDir", "out/", "registry.example"]) {
    assert.ok(!alice.text.includes(secret), `the description shows ${secret}`);
  }

  const bob = await description({ "X-API-Key": "bob-key" });
  const bobDoc = JSON.parse(bob.text);
  await assertValid(bobDoc);
  // "ghost" is allowed but does not exist; "hidden" exists but is not allowed.
  assert.deepEqual(Object.keys(bobDoc.paths).filter((p) => p.startsWith("/run/")), ["/run/greet"]);
  assert.ok(!bob.text.includes("hidden") && !bob.text.includes("ghost"));
  assert.deepEqual(Object.keys(bobDoc.components.schemas).filter((s) => s.startsWith("run_")),
    ["run_greet_parameters"]);
});

test("the description needs the caller's credentials", async () => {
  for (const headers of [{}, { "X-API-Key": "wrong" }]) {
    const response = await fetch(gateway.url + "/openapi.json", { headers });
    assert.equal(response.status, 401);
    assert.deepEqual(await response.json(), { error: "Authentication required" });
  }
  const post = await fetch(gateway.url + "/openapi.json", {
    method: "POST", headers: { "X-API-Key": "alice-key" },
  });
  assert.equal(post.status, 405);
  assert.equal(post.headers.get("allow"), "GET");
});

test("the console: redirect, headers, entity tags", async () => {
  const root = await fetch(gateway.url + "/", { redirect: "manual" });
  assert.equal(root.status, 302);
  assert.equal(root.headers.get("location"), "/ui/");
  for (const [file, type] of [["/ui/", "text/html"], ["/ui/console.js", "text/javascript"],
    ["/ui/console.css", "text/css"]]) {
    const response = await fetch(gateway.url + file);
    assert.equal(response.status, 200, file);
    assert.equal(response.headers.get("content-type"), type + "; charset=utf-8");
    assert.equal(response.headers.get("content-security-policy"),
      "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    assert.equal(response.headers.get("x-content-type-options"), "nosniff");
    assert.equal(response.headers.get("referrer-policy"), "no-referrer");
    const etag = response.headers.get("etag");
    assert.match(etag, /^"[0-9a-f]{32}"$/);
    const body = await response.text();
    const again = await fetch(gateway.url + file, { headers: { "If-None-Match": etag } });
    assert.equal(again.status, 304, file);
    assert.equal(again.headers.get("etag"), etag);
    assert.equal(again.headers.get("content-length"), null);
    assert.equal(await again.text(), "");
    const changed = await fetch(gateway.url + file, { headers: { "If-None-Match": '"0"' } });
    assert.equal(changed.status, 200);
    assert.equal(await changed.text(), body);
  }
  // The page loads nothing from elsewhere.
  const html = await (await fetch(gateway.url + "/ui/")).text();
  assert.ok(!/(src|href)="(https?:)?\/\//.test(html), "the page refers to another site");
  assert.equal((await fetch(gateway.url + "/ui/other.js")).status, 404);
});

test("Console no turns the console off", async () => {
  const off = await startGateway(gatewayBinary(), "Console no");
  try {
    for (const file of ["/", "/ui", "/ui/", "/ui/console.js"]) {
      const response = await fetch(off.url + file, { redirect: "manual" });
      assert.equal(response.status, 404, file);
    }
    // The API itself is unaffected.
    const listed = await fetch(off.url + "/aliases", { headers: { "X-API-Key": "bob-key" } });
    assert.equal(listed.status, 200);
  } finally {
    await off.stop();
  }
});
