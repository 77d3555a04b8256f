// Mints keys and tokens for the end-to-end tests with the "jose" package,
// an implementation of JOSE independent of the gateway's.
//
// Reads one JSON request on standard input:
//   {"keys":    {"<name>": {"alg": "RS256" | "ES256" | "ES384" | "EdDSA"}},
//    "secrets": {"<name>": "<secret text>"},
//    "tokens":  [{"key": "<name>", "alg": "...", "kid": "...", "header": {...}, "claims": {...}}],
//    "unsigned": [{"claims": {...}}]}
// and writes {"keys": {"<name>": {"jwk": <public JWK>, "pem": "<SPKI PEM>"}},
//             "tokens": ["<compact JWS>", ...], "unsigned": ["<alg none JWT>", ...]}.
import { SignJWT, UnsecuredJWT, exportJWK, exportSPKI, generateKeyPair } from "jose";

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const request = JSON.parse(Buffer.concat(chunks).toString("utf8"));

const privateKeys = {};
const out = { keys: {}, tokens: [], unsigned: [] };
for (const [name, wanted] of Object.entries(request.keys ?? {})) {
  const options = { extractable: true };
  if (wanted.alg === "EdDSA") options.crv = wanted.crv ?? "Ed25519";
  const { publicKey, privateKey } = await generateKeyPair(wanted.alg, options);
  privateKeys[name] = privateKey;
  out.keys[name] = { jwk: await exportJWK(publicKey), pem: await exportSPKI(publicKey) };
}
for (const [name, secret] of Object.entries(request.secrets ?? {})) {
  privateKeys[name] = new TextEncoder().encode(secret);
}
for (const t of request.tokens ?? []) {
  const header = { typ: "JWT", ...(t.header ?? {}), alg: t.alg };
  if (t.kid) header.kid = t.kid;
  out.tokens.push(await new SignJWT(t.claims).setProtectedHeader(header).sign(privateKeys[t.key]));
}
for (const t of request.unsigned ?? []) out.unsigned.push(new UnsecuredJWT(t.claims).encode());
process.stdout.write(JSON.stringify(out));
