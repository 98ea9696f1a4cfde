// Resolves the suite's imports of `fs`, `http` and `undici` to the modules beside this file.
const redirect = {
  fs: './fs_with_globsync.mjs',
  'node:fs': './fs_with_globsync.mjs',
  http: './http_over_tls.mjs',
  'node:http': './http_over_tls.mjs',
  undici: './undici_with_token.mjs',
};

export async function resolve(specifier, context, next) {
  const target = redirect[specifier];
  if (target && context.parentURL &&
      context.parentURL.includes('/node_modules/@modelcontextprotocol/conformance/')) {
    return { url: new URL(target, import.meta.url).href, shortCircuit: true };
  }
  return next(specifier, context);
}
