// Strict reading of the host's messages: a message with a missing or mistyped field is refused
// whole, before anything on the page changes.

export class MessageError extends Error {}

function typeName(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  return typeof value === "number" && !Number.isInteger(value) ? "a fraction" : `a ${typeof value}`;
}

function refuse(message, key, wanted) {
  const got = key in message ? typeName(message[key]) : "nothing";
  throw new MessageError(`${message.type}: "${key}" must be ${wanted}, not ${got}`);
}

export function string(message, key) {
  const value = message[key];
  if (typeof value !== "string") refuse(message, key, "a string");
  return value;
}

export function integer(message, key) {
  const value = message[key];
  if (!Number.isSafeInteger(value)) refuse(message, key, "an integer");
  return value;
}

export function boolean(message, key) {
  const value = message[key];
  if (typeof value !== "boolean") refuse(message, key, "a boolean");
  return value;
}

export function finiteNumber(message, key) {
  const value = message[key];
  if (typeof value !== "number" || !Number.isFinite(value)) refuse(message, key, "a finite number");
  return value;
}

export function object(message, key) {
  const value = message[key];
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    refuse(message, key, "an object");
  }
  return value;
}

export function array(message, key) {
  const value = message[key];
  if (!Array.isArray(value)) refuse(message, key, "an array");
  return value;
}

// Absent and null both mean "not given".
export function optional(message, key, read) {
  return message[key] === undefined || message[key] === null ? undefined : read(message, key);
}
