// Checks the parameters of a form elicitation request against the protocol's own definition of
// them, for every revision in elicit_form_params.json. The protocol's schema leaves its objects
// open, but clients parse these forms strictly (an unknown member makes them refuse the form),
// so every object the definition describes is closed here: a member it does not define is a
// problem. As a program: reads [{"where": text, "params": {...}}, ...] and prints one line per
// problem; exits 1 when there is any.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import Ajv2020 from "ajv/dist/2020.js";

const here = dirname(fileURLToPath(import.meta.url));
const { revisions } = JSON.parse(readFileSync(join(here, "elicit_form_params.json"), "utf8"));

// Every object schema that lists its members and says nothing of others admits no others.
function closed(schema) {
  if (Array.isArray(schema)) return schema.map(closed);
  if (schema === null || typeof schema !== "object") return schema;
  const out = {};
  for (const [key, value] of Object.entries(schema)) {
    // The names under "properties" and "$defs" are names, not schemas.
    out[key] = key === "properties" || key === "$defs"
      ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, closed(v)]))
      : closed(value);
  }
  if (out.properties && !("additionalProperties" in out)) out.additionalProperties = false;
  return out;
}

const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
const checks = Object.entries(revisions).map(([revision, schema]) => [revision, ajv.compile(closed(schema))]);

// The problems of one request's parameters, one text per revision that refuses them.
export function formProblems(params) {
  const problems = [];
  for (const [revision, check] of checks) {
    if (check(params)) continue;
    const said = check.errors.map((e) => `${e.instancePath || "/"} ${e.message}`
      + (e.params?.additionalProperty ? ` ("${e.params.additionalProperty}")` : ""));
    problems.push(`${revision}: ${[...new Set(said)].join("; ")}`);
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const forms = JSON.parse(readFileSync(process.argv[2], "utf8"));
  let count = 0;
  for (const { where, params } of forms) {
    for (const problem of formProblems(params)) {
      count++;
      console.log(`${where}: ${problem}`);
    }
  }
  if (forms.length === 0) {
    console.log("no forms to check");
    count++;
  }
  process.exit(count === 0 ? 0 : 1);
}
