// A certificate for a loopback HTTPS fake (127.0.0.1) and a CA bundle that trusts it beside the
// system's, for a program started in a private mount namespace (`unshare -rm`) where the
// bundle is bound over the system one. `canUnshare` is false where user namespaces are off:
// the callers skip their fake-server cases then.
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const systemBundle = "/etc/ssl/certs/ca-certificates.crt";

export function trustedLoopbackCert(dir) {
  const key = join(dir, "hub.key");
  const cert = join(dir, "hub.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore", timeout: 20_000 });
  const bundle = join(dir, "ca-bundle.crt");
  writeFileSync(bundle, (existsSync(systemBundle) ? readFileSync(systemBundle, "utf8") : "")
    + "\n" + readFileSync(cert, "utf8"));
  const canUnshare = existsSync(systemBundle) && spawnSync("unshare",
    ["-rm", "--", "/bin/sh", "-c", `mount --bind '${bundle}' '${systemBundle}'`],
    { stdio: "ignore", timeout: 10_000 }).status === 0;
  return { key, cert, bundle, canUnshare };
}
