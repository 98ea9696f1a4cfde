// undici whose `request` adds the bearer token for the server under test.
import * as undici from 'undici';

import { addToken } from './bearer.mjs';

export * from 'undici';

export function request(url, options = {}) {
  const headers = addToken(String(url), options.headers);
  const plain = headers instanceof Headers ? Object.fromEntries(headers.entries()) : headers;
  return undici.request(url, { ...options, headers: plain });
}

export default { ...undici, request };
