// Reads {"tools":[...listings], "results":{"tool name":[structuredContent, ...]}} and checks
// every input and output schema against draft 2020-12 and every result against its tool's
// output schema. Prints one line per problem; exits 1 when there is any.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
let problems = 0;
const report = (text) => { problems++; console.log(text); };

for (const tool of input.tools) {
  for (const which of ["inputSchema", "outputSchema"]) {
    const schema = tool[which];
    if (schema === undefined) continue;
    if (!ajv.validateSchema(schema)) {
      report(`${tool.name} ${which}: ${ajv.errorsText(ajv.errors)}`);
      continue;
    }
    try {
      const check = ajv.compile(schema);
      if (which === "outputSchema") {
        for (const result of (input.results[tool.name] || [])) {
          if (!check(result)) report(`${tool.name} result: ${ajv.errorsText(check.errors)}`);
        }
      }
    } catch (e) {
      report(`${tool.name} ${which}: ${e.message}`);
    }
  }
}
process.exit(problems === 0 ? 0 : 1);
