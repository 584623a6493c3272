// Many coding tools exporting at the same moment: COUNT stock OTLP/HTTP JSON
// log exporters, each with a provider of its own (so each keeps its own
// connection and its own retries), emit one usage record each and flush all
// together. Prints one JSON line: how many exports succeeded, the failures'
// messages, the time the burst took, the time of its slowest export and the
// exporters' own diagnostics (why a retry was given up), counted by message.
// TIMEOUT_MS, when given, is each export's whole time budget (the exporter's
// `timeoutMillis`, retries included); without it the exporters keep their
// stock 10 s.
//   node burst.mjs BASE_URL NONCE COUNT TAG [TIMEOUT_MS]
import { diag, DiagLogLevel } from '@opentelemetry/api';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { LoggerProvider, SimpleLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { OTLPLogExporter } from '@opentelemetry/exporter-logs-otlp-http';

const [base, nonce, countText, tag, timeoutText] = process.argv.slice(2);
const count = Number(countText);
const timeoutMillis = timeoutText === undefined ? undefined : Number(timeoutText);
if (!base || !nonce || !Number.isInteger(count) || count <= 0 || !tag ||
    (timeoutMillis !== undefined && !(Number.isInteger(timeoutMillis) && timeoutMillis > 0))) {
  console.error('usage: node burst.mjs BASE_URL NONCE COUNT TAG [TIMEOUT_MS]');
  process.exit(2);
}

const diagnostics = {};
const note = (message) => {
  const key = String(message).replace(/[0-9]+/g, 'N');
  diagnostics[key] = (diagnostics[key] ?? 0) + 1;
};
diag.setLogger({ error: note, warn: note, info: note, debug: () => {}, verbose: note }, DiagLogLevel.VERBOSE);

let succeeded = 0;
let slowest = 0;
const failures = [];
const pending = [];
const providers = [];
const started = Date.now();
for (let i = 0; i < count; i++) {
  const exporter = new OTLPLogExporter({
    url: `${base}/v1/logs`,
    headers: { 'x-quillmesh-relay-nonce': nonce },
    ...(timeoutMillis === undefined ? {} : { timeoutMillis }),
  });
  // The stock exporter, with its outcome written down.
  const recorded = {
    export(records, done) {
      pending.push(new Promise((resolve) => {
        const begun = Date.now();
        exporter.export(records, (result) => {
          slowest = Math.max(slowest, Date.now() - begun);
          if (result.code === 0) succeeded++;
          else failures.push(String(result.error?.message ?? result.error));
          done(result);
          resolve();
        });
      }));
    },
    forceFlush: () => exporter.forceFlush(),
    shutdown: () => exporter.shutdown(),
  };
  const provider = new LoggerProvider({
    resource: resourceFromAttributes({ 'service.name': 'claude-code', 'session.id': `${tag}-session-${i}` }),
    processors: [new SimpleLogRecordProcessor({ exporter: recorded })],
  });
  providers.push(provider);
}
// Every record is emitted before any export has had a chance to finish.
providers.forEach((provider, i) => {
  provider.getLogger('com.anthropic.claude_code.events').emit({
    body: 'claude_code.api_request',
    attributes: {
      'event.name': 'api_request', 'request.id': `${tag}-${i}`, model: 'claude-sonnet-4',
      input_tokens: String(100 + i), output_tokens: '7',
    },
  });
});
await Promise.all(pending);
await Promise.all(providers.map((p) => p.shutdown()));
console.log(JSON.stringify({ succeeded, failures, millis: Date.now() - started, slowest, diagnostics }));
