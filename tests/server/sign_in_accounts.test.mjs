// Several accounts on one server with open registration: each passkey finds its own account,
// a device id of one account takes no sign-in of another's, recovery finds the account by the
// recovery key, anonymous failures from many addresses hold no owner up, and user verification
// is required.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { after, before, describe, test } from "node:test";
import {
  SyncServer, authenticatorPage, base64url, launchBrowser, newDevice, passkeyCeremony,
  certificateBody, signEnvelope,
} from "./sign_in_server.mjs";

function code(link) {
  return new URL(link).searchParams.get("code");
}

function answered(answer, status, error) {
  assert.equal(answer.status, status, JSON.stringify(answer.body));
  if (error) assert.equal(answer.body.error, error);
  return answer.body;
}

// A passkey's id as the server writes it: the authenticator's id in base64url.
const idOf = (credential) => credential.credentialId.replace(/\+/g, "-").replace(/\//g, "_")
  .replace(/=+$/, "");

// Behind the trusted proxy the client is the address it forwards.
const from = (address) => ({ "X-Forwarded-For": `192.0.2.1, ${address}` });

describe("three accounts on a server with open registration", () => {
  let server;
  let browser;
  // Per account: its id, its first device and that device's access token, the passkeys of its
  // person's authenticator, and its recovery key and locator.
  const accounts = [];

  // Signs `device` in (or up) on a tab whose authenticator holds `passkeys`: the credentials,
  // and the passkeys the authenticator then holds.
  async function ceremony(kind, device, passkeys, provisioningToken) {
    const flow = answered(await server.begin(kind, device, provisioningToken), 200);
    const tab = await authenticatorPage(browser, passkeys);
    try {
      const { link, error } = await passkeyCeremony(tab.page, flow.url);
      assert.equal(error, null);
      const credentials = answered(await server.exchange(device, code(link)), 200);
      return { credentials, passkeys: await tab.passkeys() };
    } finally {
      await tab.page.close();
    }
  }

  before(async () => {
    server = await SyncServer.start({ args: ["--open-registration", "--trusted-proxy", "127.0.0.1"] });
    browser = await launchBrowser(server);
    const setupCode = (await server.admin("setup-code")).stdout.trim();
    for (let i = 0; i < 3; ++i) {
      const device = newDevice();
      const { credentials, passkeys } =
        await ceremony("register", device, [], i === 0 ? setupCode : undefined);
      const recoveryKey = crypto.generateKeyPairSync("ed25519");
      const locator = base64url(crypto.randomBytes(32));
      const envelope = signEnvelope({
        version: 1, algorithm: "HKDF-SHA256+AES-256-GCM+Ed25519",
        accountId: credentials.accountId,
        wrappedMasterKey: base64url(crypto.randomBytes(60)),
        wrappedVaultKey: base64url(crypto.randomBytes(60)),
        recoveryPublicKey: recoveryKey.publicKey.export({ format: "jwk" }).x,
      }, crypto.generateKeyPairSync("ed25519"), { locator });
      answered(await server.signed(device, credentials.accessToken, "POST", "/v1/keys",
        { envelope, parentRevision: 0, recoveryLocator: locator }), 200);
      accounts.push({ id: credentials.accountId, device, passkeys, recoveryKey, locator });
    }
    assert.equal(new Set(accounts.map((a) => a.id)).size, 3);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // A recovery of `device` with the account's key, from `address`: the begin's and the
  // finish's answers.
  async function recover(account, device, address = "198.51.100.1", key = account.recoveryKey) {
    const challenge = await server.request("POST", "/v1/auth/recovery/begin", {
      body: { device: device.record, recoveryLocator: account.locator }, headers: from(address),
    });
    if (challenge.status !== 200) return { challenge };
    const message = Buffer.from(challenge.body.message);
    const finish = await server.request("POST", "/v1/auth/recovery/finish", {
      body: {
        flowId: challenge.body.flowId,
        signature: base64url(crypto.sign(null, message, key.privateKey)),
        deviceSignature: base64url(crypto.sign(null, message, device.signingKey)),
      },
      headers: from(address),
    });
    return { challenge, finish };
  }

  test("each account's passkey signs a new device in to that account", async () => {
    for (const account of accounts) {
      const device = newDevice();
      const { credentials, passkeys } = await ceremony("login", device, account.passkeys);
      assert.equal(credentials.accountId, account.id);
      assert.equal(credentials.deviceId, device.id);
      account.passkeys = passkeys;
    }
  });

  test("the passkeys command removes no passkey of another account", async () => {
    const [first, second] = accounts;
    const theirs = idOf(second.passkeys[0]);
    const refused = await server.admin("passkeys", first.id, "--remove", theirs);
    assert.equal(refused.status, 2, refused.stderr);
    assert.match(refused.stderr, /has no passkey/);
    const listed = await server.admin("passkeys", second.id);
    assert.match(listed.stdout, new RegExp(`^${theirs} `, "m"));
  });

  test("a device id that another account holds takes no sign-in of the first's", async () => {
    const [first, second] = accounts;
    // A computer of the second account with the id of the first account's device.
    const twin = newDevice();
    twin.id = first.device.id;
    twin.record.deviceId = first.device.id;
    const joined = await ceremony("login", twin, second.passkeys);
    assert.equal(joined.credentials.accountId, second.id);
    second.passkeys = joined.passkeys;
    // The first account's own device still signs in to its account with its passkey.
    const again = await ceremony("login", first.device, first.passkeys);
    assert.equal(again.credentials.accountId, first.id);
    first.passkeys = again.passkeys;
  });

  test("each account's recovery key brings a new device in, the envelope after the proof",
    async () => {
      for (const account of accounts) {
        const device = newDevice();
        const { challenge, finish } = await recover(account, device);
        const begun = answered(challenge, 200);
        assert.equal(begun.accountId, account.id);
        assert.deepEqual(Object.keys(begun), ["flowId", "accountId", "challenge", "message"]);
        const grant = answered(finish, 200);
        assert.equal(grant.envelope.accountId, account.id);
        assert.equal(grant.envelope.recoveryPublicKey,
          account.recoveryKey.publicKey.export({ format: "jwk" }).x);
        const credentials = answered(await server.exchange(device, grant.code), 200);
        assert.equal(credentials.accountId, account.id);
      }
      // A locator that is no account's names none.
      answered(await server.request("POST", "/v1/auth/recovery/begin", {
        body: { device: newDevice().record, recoveryLocator: base64url(crypto.randomBytes(32)) },
      }), 404, "account_not_found");
    });

  test("wrong proofs and begins from fifty addresses do not hold the owner up", async () => {
    const [owner] = accounts;
    const wrongKey = crypto.generateKeyPairSync("ed25519");
    for (let i = 0; i < 50; ++i) {
      const address = `203.0.113.${i + 1}`;
      for (let j = 0; j < 3; ++j) {
        const { finish } = await recover(owner, newDevice(), address, wrongKey);
        answered(finish, 401, "invalid_signature");
      }
      answered(await server.request("POST", "/v1/auth/begin", {
        body: { kind: "login", device: owner.device.record }, headers: from(address),
      }), 200);
    }
    // The address that failed is held up for this account...
    const { challenge } = await recover(owner, newDevice(), "203.0.113.1");
    const held = await server.request("POST", "/v1/auth/recovery/finish", {
      body: { flowId: challenge.body.flowId, signature: "x", deviceSignature: "x" },
      headers: from("203.0.113.1"),
    });
    answered(held, 429, "rate_limited");
    // ...the owner elsewhere is not, by recovery or by passkey.
    const device = newDevice();
    const { finish } = await recover(owner, device, "198.51.100.7");
    answered(await server.exchange(device, answered(finish, 200).code), 200);
    const signedIn = await ceremony("login", newDevice(), owner.passkeys);
    assert.equal(signedIn.credentials.accountId, owner.id);
    owner.passkeys = signedIn.passkeys;
  });

  test("a clock ten minutes off is told so with the server's time, and keeps its code",
    async () => {
      const [owner] = accounts;
      const device = newDevice();
      const flow = answered(await server.begin("login", device), 200);
      const tab = await authenticatorPage(browser, owner.passkeys);
      let link;
      try {
        ({ link } = await passkeyCeremony(tab.page, flow.url));
        owner.passkeys = await tab.passkeys();
      } finally {
        await tab.page.close();
      }
      for (const skew of [600_000, -600_000]) {
        const sent = Date.now();
        const refusal = answered(await server.exchange(device, code(link), { skew }), 401,
          "clock_skew");
        assert.ok(sent <= refusal.serverTime && refusal.serverTime <= Date.now());
      }
      // Nothing was spent: with the clock set right the same code signs the device in.
      const credentials = answered(await server.exchange(device, code(link)), 200);
      assert.equal(credentials.accountId, owner.id);
      answered(await server.signed(device, credentials.accessToken, "GET", "/v1/devices",
        undefined, { skew: 600_000 }), 401, "clock_skew");
    });

  test("an assertion whose user handle is another account's is refused", async () => {
    const [owner, other] = accounts;
    const flow = answered(await server.begin("login", newDevice()), 200);
    const tab = await authenticatorPage(browser, owner.passkeys);
    try {
      await tab.page.goto(flow.url);
      await tab.page.waitForSelector("#action:not([hidden])");
      const answers = await tab.page.evaluate(async (flowId, otherHandle) => {
        const encode = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)))
          .replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
        const decode = (text) => Uint8Array.from(
          atob(text.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
        const post = async (body) => {
          const response = await fetch("/auth/passkey/assert", { method: "POST",
            headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
          return { status: response.status, body: await response.json() };
        };
        const options = await (await fetch("/auth/passkey/options", { method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ flow: flowId }) })).json();
        const got = await navigator.credentials.get({ publicKey: {
          challenge: decode(options.challenge), rpId: options.rpId, allowCredentials: [],
          userVerification: "required" } });
        const assertion = { flow: flowId, credentialId: encode(got.rawId),
          clientDataJSON: encode(got.response.clientDataJSON),
          authenticatorData: encode(got.response.authenticatorData),
          signature: encode(got.response.signature) };
        const foreign = await post({ ...assertion, userHandle: otherHandle });
        const none = await post(assertion);
        const own = await post({ ...assertion, userHandle: encode(got.response.userHandle) });
        return { foreign, none, own };
      }, flow.flowId, Buffer.from(other.id).toString("base64url"));
      answered(answers.foreign, 403, "passkey_refused");
      answered(answers.none, 403, "passkey_refused");
      answered(answers.own, 200);
      owner.passkeys = await tab.passkeys();
    } finally {
      await tab.page.close();
    }
  });

  test("a passkey without user verification neither registers nor signs in", async () => {
    const [owner] = accounts;
    // A security key without a PIN that holds the owner's passkey.
    for (const ceremonyKind of ["login", "register"]) {
      const flow = answered(await server.begin(ceremonyKind, newDevice()), 200);
      const tab = await authenticatorPage(browser, owner.passkeys, { hasUserVerification: false });
      try {
        await tab.page.goto(flow.url);
        await tab.page.waitForSelector("#action:not([hidden])");
        const answer = await tab.page.evaluate(async (flowId, kind, credentialId) => {
          const encode = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)))
            .replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
          const decode = (text) => Uint8Array.from(
            atob(text.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
          const post = async (route, body) => {
            const response = await fetch(route, { method: "POST",
              headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
            return { status: response.status, body: await response.json() };
          };
          const options = (await post("/auth/passkey/options", { flow: flowId })).body;
          if (kind === "login") {
            const got = await navigator.credentials.get({ publicKey: {
              challenge: decode(options.challenge), rpId: options.rpId,
              allowCredentials: [{ type: "public-key", id: decode(credentialId) }],
              userVerification: "discouraged" } });
            return post("/auth/passkey/assert", { flow: flowId, credentialId: encode(got.rawId),
              userHandle: encode(got.response.userHandle),
              clientDataJSON: encode(got.response.clientDataJSON),
              authenticatorData: encode(got.response.authenticatorData),
              signature: encode(got.response.signature) });
          }
          const made = await navigator.credentials.create({ publicKey: {
            challenge: decode(options.challenge), rp: { id: options.rpId, name: options.rpName },
            user: { id: decode(options.userId), name: "x", displayName: "x" },
            pubKeyCredParams: [{ type: "public-key", alg: -7 }],
            authenticatorSelection: { userVerification: "discouraged" }, attestation: "none" } });
          return post("/auth/passkey/register", { flow: flowId,
            clientDataJSON: encode(made.response.clientDataJSON),
            attestationObject: encode(made.response.attestationObject) });
        }, flow.flowId, ceremonyKind, Buffer.from(owner.passkeys[0].credentialId, "base64")
          .toString("base64url"));
        answered(answer, ceremonyKind === "login" ? 403 : 400, "passkey_refused");
      } finally {
        await tab.page.close();
      }
    }
    assert.match(server.output, /the authenticator did not verify the user/);
  });
});

describe("a passkey for another computer", () => {
  let server;
  let browser;
  let owner;
  // The computer the first test's code let make a passkey, and one signed in with it later.
  let madeOn;
  let signedIn;
  before(async () => {
    server = await SyncServer.start();
    browser = await launchBrowser(server);
    const device = newDevice();
    const setupCode = (await server.admin("setup-code")).stdout.trim();
    const flow = answered(await server.begin("register", device, setupCode), 200);
    const tab = await authenticatorPage(browser);
    const { link } = await passkeyCeremony(tab.page, flow.url, { button: "Create Passkey" });
    const passkeys = await tab.passkeys();
    await tab.page.close();
    const credentials = answered(await server.exchange(device, code(link)), 200);
    owner = { id: credentials.accountId, device, token: credentials.accessToken, passkeys };
    // Only a holder of the account's keys makes a code: its first envelope, then its
    // certificate.
    const accountKey = crypto.generateKeyPairSync("ed25519");
    const envelope = signEnvelope({
      version: 1, algorithm: "HKDF-SHA256+AES-256-GCM+Ed25519", accountId: owner.id,
      wrappedMasterKey: base64url(crypto.randomBytes(60)),
      wrappedVaultKey: base64url(crypto.randomBytes(60)),
      recoveryPublicKey: base64url(crypto.randomBytes(32)),
    }, accountKey);
    answered(await server.signed(device, owner.token, "POST", "/v1/keys",
      { envelope, parentRevision: 0 }), 200);
    answered(await server.signed(device, owner.token, "POST", "/v1/devices/certificate",
      certificateBody(owner.id, device, accountKey)), 200);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const makeCode = async () => answered(await server.signed(owner.device, owner.token, "POST",
    "/v1/auth/passkey-code", {}), 200);
  // The page's own request with a typed code.
  const useCode = async (flowId, typed) => server.request("POST", "/auth/passkey/code", {
    body: { flow: flowId, code: typed }, headers: { Origin: server.publicUrl },
  });

  test("a signed-in computer's code lets a browser without a passkey make its own", async () => {
    const made = await makeCode();
    assert.match(made.code, /^[A-Z2-9]{4}(-[A-Z2-9]{4}){2}$/);
    const now = Date.now();
    assert.ok(made.expiresAt > now && made.expiresAt <= now + 300_000);
    // Anonymous requests make none.
    answered(await server.request("POST", "/v1/auth/passkey-code", { body: {} }), 401);

    // The new computer's browser holds no passkey of the account.
    const device = newDevice();
    const flow = answered(await server.begin("login", device), 200);
    const tab = await authenticatorPage(browser);
    await tab.page.goto(flow.url);
    await tab.page.waitForSelector("#use-code", { visible: true });
    await tab.page.type("#passkey-code", made.code.toLowerCase());
    await tab.page.click("#use-code");
    await tab.page.waitForFunction(() => !document.getElementById("continue").hidden ||
      document.getElementById("status").dataset.error, { timeout: 20_000 });
    const link = await tab.page.$eval("#continue", (a) => a.getAttribute("href"));
    const credentials = answered(await server.exchange(device, code(link)), 200);
    assert.equal(credentials.accountId, owner.id);
    madeOn = { device, token: credentials.accessToken };
    const passkeys = await tab.passkeys();
    assert.equal(passkeys.length, 1);
    await tab.page.close();
    assert.match(server.output, /account \S+ has a passkey of another computer/);

    // Used once.
    const again = answered(await server.begin("login", newDevice()), 200);
    answered(await useCode(again.flowId, made.code), 403, "code_refused");
    // The new computer's own passkey signs it in from now on.
    const later = newDevice();
    const laterFlow = answered(await server.begin("login", later), 200);
    const own = await authenticatorPage(browser, passkeys);
    const { link: ownLink } = await passkeyCeremony(own.page, laterFlow.url,
      { button: "Sign In with Passkey" });
    await own.page.close();
    const laterCredentials = answered(await server.exchange(later, code(ownLink)), 200);
    assert.equal(laterCredentials.accountId, owner.id);
    signedIn = { device: later, token: laterCredentials.accessToken, passkeys };
  });

  test("five wrong tries end a code, and a new code replaces the last", async () => {
    const made = await makeCode();
    const tag = made.code.slice(0, 4);
    const flow = answered(await server.begin("login", newDevice()), 200);
    for (let i = 0; i < 5; ++i)
      answered(await useCode(flow.flowId, `${tag}-2222-${"ABCDE"[i]}333`), 403, "code_refused");
    answered(await useCode(flow.flowId, made.code), 403, "code_refused");
    // A new code replaces the account's last one.
    const first = await makeCode();
    const second = await makeCode();
    answered(await useCode(flow.flowId, first.code), 403, "code_refused");
    answered(await useCode(flow.flowId, second.code), 200);
  });

  test("each computer lists the account's passkeys and knows the one it signed in with",
    async () => {
      const listedBy = async (computer) => answered(await server.signed(computer.device,
        computer.token, "GET", "/v1/passkeys"), 200);
      const { passkeys, signedInWith } = await listedBy(owner);
      assert.equal(passkeys.length, 2);
      const [own, other] = passkeys;
      // The owner's, made with the account and used for nothing since.
      assert.deepEqual(Object.keys(own), ["id", "createdAt", "madeOn"]);
      assert.deepEqual([own.id, own.madeOn], [idOf(owner.passkeys[0]), owner.device.id]);
      assert.equal(signedInWith, own.id);
      // The other computer's, made there with the owner's code, and used to sign in since.
      assert.deepEqual(Object.keys(other), ["id", "createdAt", "lastUsed", "madeOn", "codeDevice"]);
      assert.deepEqual([other.id, other.madeOn, other.codeDevice],
        [idOf(signedIn.passkeys[0]), madeOn.device.id, owner.device.id]);
      assert.ok(other.lastUsed >= other.createdAt);
      for (const computer of [madeOn, signedIn])
        assert.equal((await listedBy(computer)).signedInWith, other.id);

      // A computer that signed in without the account's keys lists them but removes none.
      answered(await server.signed(signedIn.device, signedIn.token, "POST",
        "/v1/passkeys/remove", { passkeyId: own.id }), 403, "account_key_required");
      assert.deepEqual((await listedBy(owner)).passkeys, passkeys);
    });

  // The passkeys command's rows: id, created, last used, the device whose code made it.
  const listedPasskeys = async () => {
    const listed = await server.admin("passkeys", owner.id);
    assert.equal(listed.status, 0, listed.stderr);
    const [head, ...rows] = listed.stdout.trimEnd().split("\n");
    assert.match(head, /^PASSKEY +CREATED +LAST USED +MADE WITH THE CODE OF$/);
    return rows.map((row) => row.trim().split(/\s+/));
  };
  const date = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;

  test("the passkeys command lists each passkey with the device whose code made it", async () => {
    const rows = await listedPasskeys();
    // The owner's own, made when the account was, never used since; then the one the first
    // test's code made, which signed its computer in afterwards.
    assert.equal(rows.length, 2);
    const [own, other] = rows;
    assert.deepEqual([own[0], own[2], own[3]], [idOf(owner.passkeys[0]), "-", "-"]);
    assert.match(own[1], date);
    assert.notEqual(other[0], own[0]);
    assert.match(other[1], date);
    assert.match(other[2], date);
    assert.equal(other[3], owner.device.id);
    // The account named with --account lists the same.
    const named = await server.admin("passkeys", "--account", owner.id);
    assert.equal(named.status, 0, named.stderr);
    assert.equal(named.stdout, (await server.admin("passkeys", owner.id)).stdout);

    // An unknown passkey or account is said so, exits 2, and removes nothing.
    for (const [args, said] of [
      [["passkeys", owner.id, "--remove", "bm8tc3VjaC1wYXNza2V5"], "has no passkey"],
      [["passkeys", "0190a7a4-0000-7000-8000-000000000000", "--remove", own[0]], "no account"],
      [["passkeys", "0190a7a4-0000-7000-8000-000000000000"], "no account"],
      [["passkeys", "--account", "0190a7a4-0000-7000-8000-000000000000"], "no account"],
    ]) {
      const refused = await server.admin(...args);
      assert.equal(refused.status, 2, refused.stderr);
      assert.match(refused.stderr, new RegExp(said));
    }
    assert.deepEqual(await listedPasskeys(), rows);
  });

  test("revoking the device whose code made a passkey removes that passkey", async () => {
    const passkeysOf = async () => {
      const listed = (await server.admin("accounts")).stdout.split("\n");
      const row = listed.find((line) => line.startsWith(owner.id));
      return Number(row.trim().split(/\s+/).at(-3));
    };
    // The owner's own passkey and the one the first test's code made.
    assert.equal(await passkeysOf(), 2);
    await server.admin("revoke-device", owner.id, owner.device.id);
    assert.equal(await passkeysOf(), 1);
  });

  test("a passkey the passkeys command removed signs in no more", async () => {
    const signIn = async () => {
      const device = newDevice();
      const flow = answered(await server.begin("login", device), 200);
      const tab = await authenticatorPage(browser, owner.passkeys);
      try {
        return { device, ...await passkeyCeremony(tab.page, flow.url) };
      } finally {
        await tab.page.close();
      }
    };
    // The owner's own passkey outlived its device's revocation, and signs in.
    const before = await signIn();
    assert.equal(before.error, null);
    assert.equal(answered(await server.exchange(before.device, code(before.link)), 200).accountId,
      owner.id);
    const [[id]] = await listedPasskeys();
    assert.equal(id, idOf(owner.passkeys[0]));

    const removed = await server.admin("passkeys", owner.id, "--remove", id);
    assert.equal(removed.status, 0, removed.stderr);
    assert.equal(removed.stdout, `Removed the passkey (${id}).\n`);
    assert.deepEqual(await listedPasskeys(), []);
    const after = await signIn();
    assert.equal(after.link, null);
    assert.notEqual(after.error, null);
    // Removed once.
    assert.equal((await server.admin("passkeys", owner.id, "--remove", id)).status, 2);
  });
});

describe("wrong setup codes from many addresses", () => {
  let server;
  before(async () => {
    server = await SyncServer.start({ args: ["--trusted-proxy", "127.0.0.1"] });
  });
  after(async () => { await server?.stop(); });

  test("fifty addresses guessing do not stop the owner's right code", async () => {
    const device = newDevice();
    const begin = (address, provisioningToken) => server.request("POST", "/v1/auth/begin", {
      body: { kind: "register", device: device.record, provisioningToken },
      headers: from(address),
    });
    const setupCode = (await server.admin("setup-code")).stdout.trim();
    for (let i = 0; i < 50; ++i)
      answered(await begin(`203.0.113.${i + 1}`, `WRONG-${i}`), 403, "provisioning_required");
    answered(await begin("198.51.100.9", setupCode), 200);
  });
});
