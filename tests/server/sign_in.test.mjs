// Signing in to the real sync server in a real browser: the first account with the setup code
// and a passkey, a second device with the same passkey, refusals of wrong codes, foreign
// assertions and replays, and the rate limits' 429.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { after, before, describe, test } from "node:test";
import {
  SyncServer, authenticatorPage, base64url, launchBrowser, newDevice, passkeyCeremony, uuidv7,
} from "./sign_in_server.mjs";

function callback(link, flowId) {
  const url = new URL(link);
  assert.equal(url.protocol, "morvelin:");
  assert.equal(url.host, "sync-auth");
  assert.deepEqual([...url.searchParams.keys()].sort(), ["code", "flow"]);
  assert.equal(url.searchParams.get("flow"), flowId);
  const code = url.searchParams.get("code");
  assert.equal(Buffer.from(code, "base64url").length, 32);
  return code;
}

function checkFlow(server, answer) {
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  const flow = answer.body;
  const now = Date.now();
  assert.ok(flow.expiresAt > now && flow.expiresAt <= now + 360_000);
  assert.equal(flow.url, `${server.publicUrl}/auth?flow=${flow.flowId}`);
  assert.equal(Buffer.from(flow.flowId, "base64url").length, 32);
  return flow;
}

function checkCredentials(answer, accountId, device) {
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  const credentials = answer.body;
  assert.equal(credentials.accountId, accountId);
  assert.equal(credentials.deviceId, device.id);
  assert.equal(Buffer.from(credentials.accessToken, "base64url").length, 32);
  assert.ok(Date.now() < credentials.accessExpiresAt);
  assert.ok(credentials.accessExpiresAt < credentials.refreshExpiresAt);
  return credentials;
}

function refused(answer, status, code) {
  assert.equal(answer.status, status, JSON.stringify(answer.body));
  assert.equal(answer.body.error, code);
}

function limited(answer) {
  refused(answer, 429, "rate_limited");
  assert.ok(Number(answer.headers["retry-after"]) > 0, "a Retry-After in seconds");
}

describe("signing in to the sync server with a passkey", () => {
  let server;
  let browser;
  let tab;
  const first = newDevice();
  let account;
  let firstCredentials;
  let capturedAssertion;
  // What must never reach the server's log.
  const secrets = [];
  // The passkeys of the last tab, with their counters, for the next device's tab.
  let passkeys;
  async function nextTab() {
    if (tab) {
      passkeys = await tab.passkeys();
      await tab.page.close();
    }
    tab = await authenticatorPage(browser, passkeys);
    return tab;
  }

  before(async () => {
    server = await SyncServer.start();
    browser = await launchBrowser(server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("the first account needs the setup code, shown once, and a new passkey", async () => {
    refused(await server.begin("register", first), 403, "provisioning_required");
    refused(await server.begin("register", first, "WRONG-CODE"), 403, "provisioning_required");

    const shown = await server.admin("setup-code");
    assert.equal(shown.status, 0, shown.stderr);
    const setupCode = shown.stdout.trim();
    secrets.push(setupCode);
    assert.match(setupCode, /^[A-Z2-9]{5}(-[A-Z2-9]{5}){3}$/);
    const again = await server.admin("setup-code");
    assert.equal(again.status, 1);
    assert.match(again.stderr, /shown before/);

    const flow = checkFlow(server, await server.begin("register", first, setupCode));
    await nextTab();
    const { link, error } = await passkeyCeremony(tab.page, flow.url, { button: "Create Passkey" });
    assert.equal(error, null);
    const code = callback(link, flow.flowId);
    firstCredentials = checkCredentials(await server.exchange(first, code), flow.accountId, first);
    secrets.push(code, firstCredentials.accessToken, firstCredentials.refreshToken);
    account = flow.accountId;

    // The code is spent, and the account is the installation's only one.
    refused(await server.exchange(first, code), 401, "invalid_token");
    refused(await server.begin("register", newDevice(), setupCode), 403, "registration_closed");
    const listed = await server.admin("accounts");
    assert.equal(listed.status, 0);
    assert.match(listed.stdout, new RegExp(`^${account} .* 1 +1 `, "m"));
  });

  test("a second device signs in to the same account with the passkey", async () => {
    const second = newDevice();
    const flow = checkFlow(server, await server.begin("login", second));
    // Nothing names the account before the passkey does.
    assert.equal(flow.accountId, undefined);
    await nextTab();
    tab.page.on("request", (request) => {
      if (request.url().endsWith("/auth/passkey/assert")) capturedAssertion = request.postData();
    });
    const { link } = await passkeyCeremony(tab.page, flow.url, { button: "Sign In with Passkey" });
    const code = callback(link, flow.flowId);
    // Exchanged by the device that began it only.
    refused(await server.exchange(newDevice(), code), 401, "invalid_signature");
    checkCredentials(await server.exchange(second, code), account, second);

    const devices = await server.admin("devices", account);
    assert.equal(devices.status, 0);
    assert.match(devices.stdout, new RegExp(first.id));
    assert.match(devices.stdout, new RegExp(second.id));
  });

  test("an assertion of another passkey, or one made for another flow, is refused", async () => {
    const third = newDevice();
    const flow = checkFlow(server, await server.begin("login", third));
    await nextTab();
    await tab.page.goto(flow.url);
    await tab.page.waitForSelector("#action:not([hidden])");
    const post = (route, body) => tab.page.evaluate(async (route, body) => {
      const response = await fetch(route, { method: "POST",
        headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      return { status: response.status, body: await response.json() };
    }, route, body);

    // A passkey the server never registered, on the same authenticator.
    const foreign = await tab.page.evaluate(async (challenge) => {
      const encode = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)))
        .replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
      const decode = (text) => Uint8Array.from(atob(text.replace(/-/g, "+").replace(/_/g, "/")),
        (c) => c.charCodeAt(0));
      const made = await navigator.credentials.create({ publicKey: {
        challenge: new Uint8Array(32), rp: { id: "localhost", name: "another" },
        user: { id: new Uint8Array([7]), name: "another", displayName: "another" },
        pubKeyCredParams: [{ type: "public-key", alg: -7 }] } });
      const got = await navigator.credentials.get({ publicKey: {
        challenge: decode(challenge), rpId: "localhost",
        allowCredentials: [{ type: "public-key", id: made.rawId }] } });
      return { credentialId: encode(got.rawId),
        clientDataJSON: encode(got.response.clientDataJSON),
        authenticatorData: encode(got.response.authenticatorData),
        signature: encode(got.response.signature) };
    }, (await post("/auth/passkey/options", { flow: flow.flowId })).body.challenge);
    const answer = await post("/auth/passkey/assert", { flow: flow.flowId, ...foreign });
    assert.equal(answer.status, 403);
    assert.equal(answer.body.error, "passkey_refused");

    // The account's own passkey, but the assertion the second device's flow was given.
    assert.ok(capturedAssertion, "the second device's assertion was seen");
    const replayed = { ...JSON.parse(capturedAssertion), flow: flow.flowId };
    const again = await post("/auth/passkey/assert", replayed);
    assert.equal(again.status, 403);
    assert.equal(again.body.error, "passkey_refused");

    // The page's routes answer only the page's own origin.
    refused(await server.request("POST", "/auth/passkey/options",
      { body: { flow: flow.flowId }, headers: { Origin: "https://elsewhere.example" } }),
      403, "origin_mismatch");
  });

  test("the page is the server's own under a strict policy", async () => {
    const page = await server.request("GET", "/auth?flow=x");
    assert.equal(page.status, 200);
    const policy = page.headers["content-security-policy"];
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /script-src 'self'/);
    assert.doesNotMatch(page.body, /https?:\/\//);
    assert.equal(page.headers["cache-control"], "no-store");
    // A passkey made here stays in this browser: the page names how another computer gets one.
    const script = await server.request("GET", "/auth/sign-in.js");
    assert.equal(script.status, 200);
    assert.match(script.body, /Add a Passkey for Another Computer/);
    assert.doesNotMatch(script.body, /signs you in on your other devices/);
  });

  test("wrong transfer ids and wrong codes in a row are answered 429, a right one too", async () => {
    // Twenty transfer ids that name none; the right one then waits too.
    const start = await server.signed(first, firstCredentials.accessToken, "POST",
      "/v1/transfers/start", { publicKey: base64url(crypto.randomBytes(32)) });
    assert.equal(start.status, 200, JSON.stringify(start.body));
    for (let i = 0; i < 20; ++i)
      refused(await server.signed(first, firstCredentials.accessToken, "POST",
        "/v1/transfers/receive", { transferId: uuidv7() }), 404, "transfer_not_found");
    limited(await server.signed(first, firstCredentials.accessToken, "POST",
      "/v1/transfers/receive", { transferId: start.body.transferId }));

    // Twenty one-time codes that name no flow; the right one then waits too.
    const device = newDevice();
    const flow = checkFlow(server, await server.begin("login", device));
    await nextTab();
    const { link } = await passkeyCeremony(tab.page, flow.url);
    const code = callback(link, flow.flowId);
    for (let i = 0; i < 20; ++i)
      refused(await server.exchange(device, base64url(crypto.randomBytes(32))), 401,
        "invalid_token");
    limited(await server.exchange(device, code));
    secrets.push(code);
  });

  test("the server's log holds no setup code, one-time code or token", async () => {
    // The page asks for no attestation: there is no trust anchor to check one against.
    assert.match(server.output, /account \S+ was created with a passkey \(none attestation\)/);
    for (const secret of secrets) assert.ok(!server.output.includes(secret), "a secret was logged");
  });
});

describe("guessing the setup code", () => {
  let server;
  before(async () => {
    server = await SyncServer.start({ args: ["--trusted-proxy", "127.0.0.1"] });
  });
  after(async () => { await server?.stop(); });

  test("five wrong setup codes from one address stop the right one for a while", async () => {
    const device = newDevice();
    // Behind the trusted proxy the client is the address it forwards.
    const begin = (address, provisioningToken) => server.request("POST", "/v1/auth/begin", {
      body: { kind: "register", device: device.record, provisioningToken },
      headers: { "X-Forwarded-For": `192.0.2.1, ${address}` },
    });
    const setupCode = (await server.admin("setup-code")).stdout.trim();
    for (let i = 0; i < 5; ++i)
      refused(await begin("203.0.113.5", `WRONG-${i}`), 403, "provisioning_required");
    limited(await begin("203.0.113.5", setupCode));
    // A renewed code is no way around the wait.
    const renewed = (await server.admin("setup-code", "--renew")).stdout.trim();
    limited(await begin("203.0.113.5", renewed));
    // Another client is not held up.
    checkFlow(server, await begin("203.0.113.6", renewed));
  });
});
