// Starts the built gateway on a free loopback port in a fresh directory, with the aliases and
// users the discovery tests use, and stops it again.
import { spawn } from "node:child_process";
import { createSign, generateKeyPairSync } from "node:crypto";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const ALIASES = `
- name: greet
  type: process
  mode: inline
  parameters:
    name: {validator: "[A-Za-z][A-Za-z ]{0,19}"}
    greeting: {validator: "[A-Za-z]*", default: Hello}
  command: "printf '%s, %s!\\\\n' {shell_quote(greeting)} {shell_quote(name)}"
  output: {single_value: {source: "%stdOut", content-type: text/plain; charset=utf-8}}
- name: chatty
  type: process
  mode: inline
  command: "echo first; sleep 0.3; echo warning >&2; sleep 0.3; echo last"
  output: {single_value: {source: "%stdOut", content-type: text/plain}}
- name: hostile
  type: process
  mode: inline
  command: "printf '%s\\\\n' '<img src=x onerror=\\"window.pwned=1\\"><script>window.pwned=2</script>'"
  output: {single_value: {source: "%stdOut", content-type: text/html}}
- name: "<img src=x onerror=window.pwned=3>"
  type: process
  mode: inline
  command: "true"
  output: {single_value: {source: "%stdOut", content-type: text/plain}}
- name: pack
  type: process
  mode: inline
  command: "mkdir -p %sharedDir/out/sub && printf 'alpha\\\\n' > %sharedDir/out/a.txt && printf 'beta' > %sharedDir/out/sub/b.txt"
  output: {single_value: {source: out/, content-type: application/zip}}
- name: facts
  type: process
  mode: inline
  command: "echo one; echo two >&2"
  exitCodeMap: {"1-9": 500}
  output:
    multiple_values:
      - {parameter_name: out, source: "%stdOut"}
      - {parameter_name: code, source: "%exitCode"}
- name: divide
  type: process
  mode: inline
  parameters:
    a: {validator: "-?[0-9]{1,9}"}
    b: {validator: "-?[0-9]{1,9}"}
  command: "if [ {b} -eq 0 ]; then exit 2; fi; echo $(( {a} / {b} ))"
  exitCodeMap:
    2: {status: 400, text: Division by zero}
    "*": 500
  output: {single_value: {source: "%stdOut", content-type: text/plain}}
- name: boxed.secret-image
  type: container
  mode: inline
  image: registry.example/SECRET-IMAGE:1
  command: "SECRET-COMMAND {x}"
  environment: {SECRET_VARIABLE: SECRET-VALUE}
  parameters: {x: {validator: "[a-z]+"}}
  volumes:
    - {source: SECRET-VOLUME/, location: /SECRET-LOCATION/}
  output: {single_value: {source: SECRET-OUTPUT/, content-type: application/zip}}
- name: hidden
  type: process
  mode: inline
  command: "echo SECRET-HIDDEN"
  output: {single_value: {source: "%stdOut", content-type: text/plain}}
`;

// alice may run everything but "hidden"; bob only greet and a name no alias has.
export const USERS = `
- username: alice
  api_keys: [alice-key]
  aliases: [greet, chatty, hostile, "<img src=x onerror=window.pwned=3>", pack, facts, divide,
            boxed.secret-image]
- username: bob
  api_keys: [bob-key]
  aliases: [greet, ghost]
`;

// The key that signs the tests' tokens; its public half is in every gateway's AuthDir.
const signing = generateKeyPairSync("rsa", { modulusLength: 2048 });
const publicKeyItem = "- public_key: |\n" + signing.publicKey.export({ type: "spki", format: "pem" })
  .trim().split("\n").map((line) => "    " + line).join("\n") + "\n";

/// A token (RS256, an hour long) that may run `aliases`.
export function token(aliases) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
  const body = part({ alg: "RS256", typ: "JWT" }) + "." +
    part({ aliases, exp: Math.floor(Date.now() / 1000) + 3600 });
  return body + "." + createSign("RSA-SHA256").update(body).sign(signing.privateKey, "base64url");
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitListening(port, child, limitMs) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error("the gateway exited with " + child.exitCode);
    try {
      await fetch(`http://127.0.0.1:${port}/health`);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error("the gateway did not listen within " + limitMs + " ms");
}

/// Starts the gateway (the program at `binary`) with `extraConfig` lines added, serving the
/// aliases and users above, or those of the directories `dirs.aliases` and `dirs.auth`.
export async function startGateway(binary, extraConfig = "", dirs = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tolvan-discovery-"));
  for (const sub of ["aliases.d", "auth.d", "logs"]) mkdirSync(path.join(dir, sub));
  writeFileSync(path.join(dir, "aliases.d/aliases.yaml"), ALIASES);
  writeFileSync(path.join(dir, "auth.d/users.yaml"), USERS + publicKeyItem);
  const aliasDir = dirs.aliases || `${dir}/aliases.d`;
  const authDir = dirs.auth || `${dir}/auth.d`;
  const port = await freePort();
  const conf = [
    "ListenAddress 127.0.0.1", `ListenPort ${port}`,
    `AliasDir ${aliasDir}`, `AuthDir ${authDir}`, `SharedDir ${dir}/shared`,
    `LogDir ${dir}/logs`, `PidFile ${dir}/tolvan.pid`, `AppLog ${dir}/logs/app.log info plain`,
    `AuditLog ${dir}/logs/audit.log`, "Container 0", extraConfig, "",
  ].join("\n");
  writeFileSync(path.join(dir, "tolvan.conf"), conf);
  const child = spawn(binary, ["--config", path.join(dir, "tolvan.conf")], {
    cwd: dir, stdio: ["ignore", "ignore", "pipe"],
    // No container engine: the container alias is only listed, never run.
    env: { ...process.env, DOCKER_HOST: `unix://${dir}/no-engine.sock` },
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  try {
    await waitListening(port, child, 20000);
  } catch (e) {
    child.kill("SIGKILL");
    throw new Error(e.message + "\n" + stderr);
  }
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    dir,
    appLog: () => readFileSync(path.join(dir, "logs/app.log"), "utf8"),
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/// The gateway under test, named by TOLVAN_BINARY.
export function gatewayBinary() {
  const binary = process.env.TOLVAN_BINARY;
  if (!binary) throw new Error("TOLVAN_BINARY must name the built program");
  return binary;
}
