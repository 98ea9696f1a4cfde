// undici whose `request` to the server under test adds the bearer token and checks the
// server's certificate against the address connected to.
import * as undici from 'undici';

import { addToken, checkTargetIdentity } from './bearer.mjs';

export * from 'undici';

const agent = new undici.Agent({ connect: { checkServerIdentity: checkTargetIdentity } });

export function request(url, options = {}) {
  const headers = addToken(String(url), options.headers);
  if (headers === options.headers) return undici.request(url, options);
  const plain = Object.fromEntries(headers.entries());
  return undici.request(url, { dispatcher: agent, ...options, headers: plain });
}

export default { ...undici, request };
