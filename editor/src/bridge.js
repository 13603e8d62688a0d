// The page's half of the host bridge. Nothing else in the page knows which transport carries it.
//
// Inside the application the host sets a QWebChannel on the page with one object, "bridge":
//   post(body: JSON text of one page-to-host message) -> {"reply": object or null, "error": text}
//     (a non-empty error is a refused message; the reply is the ChangesReply of changes and
//     recoveryText, null for every other message)
//   report(requestId, ok: bool, error: text)
//     (the outcome of one window.__morvelin.deliver call)
// Anywhere else (the page's own tests) window.__morvelinTestTransport offers the same two
// functions, post returning a promise.

let transport = null;
let connecting = null;

function qtTransportAvailable() {
  return typeof qt !== "undefined" && qt && qt.webChannelTransport;
}

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = src;
    script.onload = () => resolve();
    script.onerror = () => reject(new Error(`could not load ${src}`));
    document.head.appendChild(script);
  });
}

async function connectQt() {
  if (typeof QWebChannel === "undefined") await loadScript("morvelin-asset://editor/qwebchannel.js");
  const bridge = await new Promise((resolve, reject) => {
    // eslint-disable-next-line no-undef
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const object = channel.objects.bridge;
      if (object) resolve(object);
      else reject(new Error('the host offers no "bridge" object'));
    });
  });
  return {
    post: (body) => new Promise((resolve) => bridge.post(body, resolve)),
    report: (requestId, ok, error) => bridge.report(requestId, ok, error),
  };
}

function connectTestDouble() {
  const double = window.__morvelinTestTransport;
  if (!double) throw new Error("no host transport: neither qt.webChannelTransport nor a test double");
  return {
    post: (body) => Promise.resolve(double.post(body)),
    report: (requestId, ok, error) => double.report(requestId, ok, error),
  };
}

// Resolves once messages can travel both ways.
export function connect() {
  if (!connecting) {
    connecting = (async () => {
      transport = qtTransportAvailable() ? await connectQt() : connectTestDouble();
    })();
  }
  return connecting;
}

function decodeResult(result) {
  if (typeof result === "string") result = result === "" ? null : JSON.parse(result);
  if (result === null || result === undefined) return { reply: null, error: "" };
  return { reply: result.reply ?? null, error: result.error ?? "" };
}

// Posts one message; resolves with the host's reply (null when it has none), rejects when the
// host refused the message or the transport failed. Once connected the message leaves before
// this returns, ahead of whatever the caller does next.
export function post(message) {
  if (!transport) return connect().then(() => post(message));
  let result;
  try {
    result = transport.post(JSON.stringify(message));
  } catch (error) {
    return Promise.reject(error);
  }
  return Promise.resolve(result).then((raw) => {
    const { reply, error } = decodeResult(raw);
    if (error) throw new Error(error);
    return reply;
  });
}

function describe(error) {
  if (error instanceof Error) return error.message || String(error);
  return String(error);
}

// Installs window.__morvelin.deliver: the host calls it with a request id and a message (JSON
// text or an object); the outcome of `receive` (sync throws included) is reported for that id.
export function installDelivery(receive) {
  const root = (window.__morvelin = window.__morvelin || {});
  root.receive = receive;
  root.deliver = (requestId, msgJson) => {
    let outcome;
    try {
      const message = typeof msgJson === "string" ? JSON.parse(msgJson) : msgJson;
      outcome = Promise.resolve(receive(message));
    } catch (error) {
      outcome = Promise.reject(error);
    }
    const report = (ok, error) =>
      connect().then(() => transport.report(String(requestId), ok, error));
    outcome.then(
      () => report(true, ""),
      (error) => report(false, describe(error) || "receive failed"),
    );
  };
}
