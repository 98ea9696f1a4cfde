// `node:http` whose `request` to the server under test goes over TLS with the bearer token;
// everything else (the suite's own fixture servers) is untouched.
import http from 'node:http';
import https from 'node:https';

import { checkTargetIdentity, isTarget, tokenHeader } from './bearer.mjs';

export * from 'node:http';

export function request(options, ...rest) {
  if (typeof options === 'object' && !(options instanceof URL) &&
      isTarget(options.hostname ?? options.host, options.port)) {
    const headers = { ...(options.headers ?? {}) };
    if (!Object.keys(headers).some((k) => k.toLowerCase() === 'authorization')) {
      headers.Authorization = tokenHeader();
    }
    return https.request({ ...options, headers, checkServerIdentity: checkTargetIdentity }, ...rest);
  }
  return http.request(options, ...rest);
}

export default { ...http, request };
