// The other side of the vault's cross-implementation test, built only from the @noble
// packages: it opens a vault v2 envelope written by Zorv, writes one of its own (with or
// without the ML-KEM-1024 layer, and the key file beside it), and derives an encapsulation key
// from a seed.
// Usage: node bundle_vault_cross.mjs open <envelope> <passphrase> <archive-out> [keyfile]
//        node bundle_vault_cross.mjs write <archive> <passphrase> <envelope-out> [keyfile-out]
//        node bundle_vault_cross.mjs ek <seed-hex>
import { readFileSync, writeFileSync } from "node:fs";
import { argon2id } from "@noble/hashes/argon2.js";
import { extract, expand } from "@noble/hashes/hkdf.js";
import { sha512 } from "@noble/hashes/sha2.js";
import { randomBytes, bytesToHex, hexToBytes } from "@noble/hashes/utils.js";
import { xchacha20poly1305 } from "@noble/ciphers/chacha.js";
import { gcm } from "@noble/ciphers/aes.js";
import { ml_kem1024 } from "@noble/post-quantum/ml-kem.js";

const enc = new TextEncoder();
const u32 = (b, o) => b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] * 2 ** 24);
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
function layerKeys(passKey, secret, salt) {
  const prk = extract(sha512, secret ? concat(passKey, secret) : passKey, salt);
  return {
    inner: expand(sha512, prk, enc.encode("ZORV-VAULT-v2-XCHACHA20POLY1305-INNER"), 32),
    outer: expand(sha512, prk, enc.encode("ZORV-VAULT-v2-AES256GCM-OUTER"), 32),
  };
}
function pad(payload) {
  const size = Math.ceil((payload.length + 8) / 65536) * 65536;
  const out = new Uint8Array(size);
  new DataView(out.buffer).setBigUint64(0, BigInt(payload.length), true);
  out.set(payload, 8);
  return out;
}

const [, , mode, ...args] = process.argv;
if (mode === "open") {
  const [file, pass, out, keyfile] = args;
  const env = new Uint8Array(readFileSync(file));
  const flags = env[8];
  const [m, t, p] = [u32(env, 9), u32(env, 13), u32(env, 17)];
  const salt = env.slice(21, 53);
  const n = env[89] | (env[90] << 8);
  const header = env.slice(0, 91 + n);
  let secret = null;
  if (flags & 1) {
    const seed = hexToBytes(JSON.parse(readFileSync(keyfile, "utf8")).decapsulation_seed_hex);
    const { secretKey } = ml_kem1024.keygen(seed);
    secret = ml_kem1024.decapsulate(env.slice(91, 91 + n), secretKey);
  }
  const passKey = argon2id(enc.encode(pass), salt, { t, m, p, dkLen: 32, version: 0x13 });
  const keys = layerKeys(passKey, secret, salt);
  const inner = gcm(keys.outer, env.slice(53, 65), header).decrypt(env.slice(91 + n));
  const padded = xchacha20poly1305(keys.inner, env.slice(65, 89), header).decrypt(inner);
  const len = Number(new DataView(padded.buffer, padded.byteOffset).getBigUint64(0, true));
  writeFileSync(out, padded.slice(8, 8 + len));
} else if (mode === "write") {
  const [file, pass, out, keyfile] = args;
  const archive = new Uint8Array(readFileSync(file));
  const salt = randomBytes(32);
  const outerNonce = randomBytes(12);
  const innerNonce = randomBytes(24);
  let ct = new Uint8Array(0);
  let secret = null;
  if (keyfile) {
    const seed = randomBytes(64);
    const { publicKey } = ml_kem1024.keygen(seed);
    writeFileSync(keyfile, JSON.stringify({
      format: "ZORV-PQKEY-v1", algorithm: "ML-KEM-1024", created_at: new Date().toISOString(),
      encapsulation_key_hex: bytesToHex(publicKey), decapsulation_seed_hex: bytesToHex(seed),
    }, null, 2) + "\n", { mode: 0o600 });
    ({ cipherText: ct, sharedSecret: secret } = ml_kem1024.encapsulate(publicKey));
  }
  const fixed = new Uint8Array(91);
  fixed.set(enc.encode("ZORVENC2"), 0);
  fixed[8] = keyfile ? 1 : 0;
  const dv = new DataView(fixed.buffer);
  dv.setUint32(9, 65536, true);
  dv.setUint32(13, 4, true);
  dv.setUint32(17, 4, true);
  fixed.set(salt, 21);
  fixed.set(outerNonce, 53);
  fixed.set(innerNonce, 65);
  dv.setUint16(89, ct.length, true);
  const header = concat(fixed, ct);
  const passKey = argon2id(enc.encode(pass), salt, { t: 4, m: 65536, p: 4, dkLen: 32, version: 0x13 });
  const keys = layerKeys(passKey, secret, salt);
  const inner = xchacha20poly1305(keys.inner, innerNonce, header).encrypt(pad(archive));
  const outer = gcm(keys.outer, outerNonce, header).encrypt(inner);
  writeFileSync(out, concat(header, outer));
} else if (mode === "ek") {
  console.log(bytesToHex(ml_kem1024.keygen(hexToBytes(args[0])).publicKey));
} else {
  console.error("unknown mode");
  process.exit(2);
}
