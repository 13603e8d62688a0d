// End to end with the MCP SDK's own client over stdio, then raw lines over the same pipes:
//   node client.mjs <kivonotes> <library folder> <mcp_fixture_library>
// Exits non-zero on the first mismatch.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { SUPPORTED_PROTOCOL_VERSIONS } from "@modelcontextprotocol/sdk/types.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";

const [kivonotes, library, fixtureTool] = process.argv.slice(2);
if (!kivonotes || !library || !fixtureTool) {
  console.error("usage: node client.mjs <kivonotes> <library folder> <mcp_fixture_library>");
  process.exit(64);
}
const serverArgs = ["mcp-server", "--data-dir", library];
// The server runs as a user with a private home, so nothing of the real user's is read.
const home = mkdtempSync(join(tmpdir(), "kivo-mcp-client-"));
const serverEnv = { ...process.env, HOME: join(home, "home"), KIVONOTES_TEST_RUN: "1" };
for (const [name, folder] of [["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"],
                              ["XDG_CACHE_HOME", "cache"], ["XDG_RUNTIME_DIR", "runtime"]]) {
  serverEnv[name] = join(home, folder);
}
for (const folder of ["home", "data", "config", "cache", "runtime"]) {
  mkdirSync(join(home, folder), { mode: 0o700 });
}
const storedText = (id) => execFileSync(fixtureTool, ["text", library, id], { encoding: "utf8" });

const CATALOGUE = [
  "create_note", "get_note", "app_open_note", "read_note_content", "read_note_outline",
  "app_get_selection", "list_notes", "search_notes", "search_in_note", "append_to_note",
  "overwrite_note", "edit_note", "list_pins", "add_pins", "remove_pins", "archive_note",
  "trash_note", "restore_note", "list_tags", "add_tags", "remove_tags", "rename_tag",
  "delete_tag", "list_attachments", "add_attachment_from_url", "delete_attachment",
  "create_note_from_template", "capture_thought",
];

async function withSdkClient() {
  const transport = new StdioClientTransport({
    command: kivonotes,
    args: serverArgs,
    env: serverEnv,
    stderr: "inherit",
  });
  const client = new Client({ name: "kivo-e2e", version: "1.0.0" });
  // Rejects when the SDK does not accept the version the server negotiated.
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion().name, "kivonotes");
    assert.ok(client.getInstructions().includes("a shell on the user's computer"));

    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.deepEqual(tools.map((tool) => tool.name), CATALOGUE);
    const validators = new AjvJsonSchemaValidator();
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, "object", tool.name);
      validators.getValidator(tool.inputSchema);
      validators.getValidator(tool.outputSchema);
    }

    const read = await client.callTool({ name: "read_note_content", arguments: { id: "ideas" } });
    assert.ok(!read.isError, JSON.stringify(read));
    const text = storedText("ideas");
    assert.equal(read.structuredContent.content, text);
    const digest = createHash("sha256").update(text, "utf8").digest("hex");
    assert.equal(read.structuredContent.hash, digest.slice(0, 7));
    assert.deepEqual(JSON.parse(read.content[0].text), read.structuredContent);

    const line = "Appended by the client.";
    const appended = await client.callTool({
      name: "append_to_note",
      arguments: { id: "ideas", content: line },
    });
    assert.ok(!appended.isError, JSON.stringify(appended));
    assert.ok(storedText("ideas").trimEnd().endsWith(line), storedText("ideas"));

    // A failure inside a tool is a result marked as an error, not a protocol error.
    const locked = await client.callTool({
      name: "read_note_content",
      arguments: { id: "vault" },
    });
    assert.equal(locked.isError, true);
    assert.deepEqual(JSON.parse(locked.content[0].text).error.code, "note_locked");
  } finally {
    await client.close();
  }
}

// Writes each line and collects every line the server writes until its output ends.
function rawExchange(lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(kivonotes, serverArgs, {
      stdio: ["pipe", "pipe", "inherit"],
      env: serverEnv,
    });
    const replies = [];
    createInterface({ input: child.stdout }).on("line", (reply) => replies.push(reply));
    child.on("error", reject);
    child.on("close", (code, signal) => resolve({ code, signal, replies }));
    child.stdin.end(lines.join("\n") + "\n");
  });
}

async function withRawLines() {
  const { code, signal, replies } = await rawExchange([
    "this is not json",
    JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
    JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
    "{\"jsonrpc\":\"2.0\",\"id\":",
    JSON.stringify({ jsonrpc: "2.0", id: 2, method: "initialize", params: {} }),
  ]);
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.equal(replies.length, 4, replies.join("\n"));
  const parsed = replies.map((reply) => JSON.parse(reply));
  for (const index of [0, 2]) {
    assert.equal(parsed[index].error.code, -32700);
    assert.equal(parsed[index].id, null);
    assert.ok(parsed[index].error.message.startsWith("Parse error: Invalid JSON at byte "));
  }
  assert.deepEqual(parsed[1], { id: 1, jsonrpc: "2.0", result: {} });
  assert.equal(parsed[3].result.protocolVersion, "2025-06-18");
  assert.ok(SUPPORTED_PROTOCOL_VERSIONS.includes(parsed[3].result.protocolVersion));
}

try {
  await withSdkClient();
  await withRawLines();
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  rmSync(home, { recursive: true, force: true });
}
