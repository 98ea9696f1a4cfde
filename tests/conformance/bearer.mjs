import { checkServerIdentity } from 'node:tls';

// The server under test and its bearer token, from the environment the runner sets.
const target = process.env.ZORV_CONFORMANCE_URL ? new URL(process.env.ZORV_CONFORMANCE_URL) : null;
const token = process.env.ZORV_CONFORMANCE_TOKEN ?? '';

// Whether `host`:`port` is the server under test.
export function isTarget(host, port) {
  return target !== null && String(host) === target.hostname && String(port) === target.port;
}

// `headers` (any form fetch accepts) with the Authorization header added for the server under
// test, unless the caller set one.
export function addToken(url, headers) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return headers;
  }
  if (!isTarget(parsed.hostname, parsed.port)) return headers;
  const out = new Headers(headers ?? {});
  if (!out.has('authorization')) out.set('authorization', `Bearer ${token}`);
  return out;
}

// The server's certificate is checked against the address connected to, not against a Host
// header a probe set to something else (the rebinding probes send one that is not ours).
export function checkTargetIdentity(_host, cert) {
  return checkServerIdentity(target.hostname, cert);
}

export function tokenHeader() {
  return `Bearer ${token}`;
}
