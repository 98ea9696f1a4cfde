// Loaded with `node --import` in front of the conformance suite. The suite speaks to the server
// under test with `fetch`, undici's `request` and `http.request`, none of which it lets a caller
// give a bearer token, and its raw `http.request` probes speak plain HTTP. Its imports of
// `http`, `undici` and `fs` are sent to small modules beside this one: requests to the server
// under test (ZORV_CONFORMANCE_URL) carry the token in ZORV_CONFORMANCE_TOKEN and go over TLS,
// trusting the CA of NODE_EXTRA_CA_CERTS; `fs` gains `globSync` where Node lacks it (before 22).
import { register } from 'node:module';

import { addToken } from './bearer.mjs';

register('./loader.mjs', import.meta.url);

// The built-in fetch is a global, so it is wrapped here rather than through an import.
const plainFetch = globalThis.fetch;
globalThis.fetch = (input, init = {}) => {
  const url = typeof input === 'string' || input instanceof URL ? String(input) : input.url;
  return plainFetch(input, { ...init, headers: addToken(url, init.headers) });
};
