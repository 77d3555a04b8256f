// Drives pelk's MCP endpoint with the official MCP client SDK, for the
// end-to-end tests: node driver.mjs URL STEPS_JSON [REVISION].
//
// Connects through the SDK's Streamable HTTP client transport, runs the
// steps in order and prints one JSON line: {"server": ..., "steps": [...]},
// each step's outcome being {"ok": value} or {"error": text}.  With
// REVISION the client asks for that protocol revision instead of the
// SDK's latest, to check that the server serves it.
//
// Steps: {"op": "list"}, {"op": "call", "name": N, "arguments": A},
// {"op": "abandon", "name": N, "arguments": A, "afterMs": T} (a call
// cancelled by the client after T ms), {"op": "ping"}, {"op": "sleep",
// "ms": T}, {"op": "terminate"}, {"op": "hang", "name": N, "arguments": A}
// (a call whose answer is never awaited: the process is killed meanwhile).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, stepsText, revision] = process.argv.slice(2);
const steps = JSON.parse(stepsText);

// Extra request headers (an Authorization header, an Origin) as JSON in MCP_HEADERS.
const headers = JSON.parse(process.env.MCP_HEADERS || "{}");
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
if (revision) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === "initialize") message.params.protocolVersion = revision;
    return send(message, options);
  };
}
const client = new Client({ name: "pelk-e2e", version: "1.0.0" });

async function run(step) {
  switch (step.op) {
    case "list":
      return (await client.listTools()).tools;
    case "call":
      return await client.callTool({ name: step.name, arguments: step.arguments ?? {} });
    case "abandon": {
      const controller = new AbortController();
      setTimeout(() => controller.abort("the agent gave up"), step.afterMs);
      return await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined,
                                   { signal: controller.signal });
    }
    case "hang":
      client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined, { timeout: 600000 })
        .catch(() => {});
      process.stdout.write("calling\n");
      return await new Promise(() => {});
    case "ping":
      return await client.ping();
    case "sleep":
      return await new Promise((resolve) => setTimeout(() => resolve(null), step.ms));
    case "terminate":
      await transport.terminateSession();
      return transport.sessionId ?? null;
    default:
      throw new Error(`unknown step ${step.op}`);
  }
}

const out = { steps: [] };
try {
  await client.connect(transport);
  out.server = {
    version: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
    protocolVersion: transport.protocolVersion,
    sessionId: transport.sessionId,
  };
  for (const step of steps) {
    try {
      out.steps.push({ ok: (await run(step)) ?? null });
    } catch (e) {
      out.steps.push({ error: String(e && e.message ? e.message : e) });
    }
  }
  await client.close();
} catch (e) {
  out.error = String(e && e.message ? e.message : e);
}
process.stdout.write(JSON.stringify(out) + "\n");
