// Sends telemetry through the stock OpenTelemetry OTLP/HTTP JSON exporters,
// as a coding tool configured with them would, and prints one JSON line with
// the result of every export the exporters made.
// Logs: 120 records (exports of at most 50), each with token counts and a
// request id TAG-log-N, plus a prompt and an API key that must not travel.
// Traces: 60 spans (exports of at most 25) with the GenAI usage attributes
// and a request id TAG-span-N. Metrics: one counter whose data point carries
// the counts as attributes. TIMEOUT_MS, when given, is each export's whole
// time budget (the exporters' `timeoutMillis`); the stock 10 s otherwise.
//   node send.mjs BASE_URL NONCE TAG [TIMEOUT_MS]
import { resourceFromAttributes } from '@opentelemetry/resources';
import { LoggerProvider, BatchLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { OTLPLogExporter } from '@opentelemetry/exporter-logs-otlp-http';
import { BasicTracerProvider, BatchSpanProcessor } from '@opentelemetry/sdk-trace-base';
import { OTLPTraceExporter } from '@opentelemetry/exporter-trace-otlp-http';
import { MeterProvider, PeriodicExportingMetricReader } from '@opentelemetry/sdk-metrics';
import { OTLPMetricExporter } from '@opentelemetry/exporter-metrics-otlp-http';

const [base, nonce, tag, timeoutText] = process.argv.slice(2);
const timeoutMillis = timeoutText === undefined ? undefined : Number(timeoutText);
if (!base || !nonce || !tag ||
    (timeoutMillis !== undefined && !(Number.isInteger(timeoutMillis) && timeoutMillis > 0))) {
  console.error('usage: node send.mjs BASE_URL NONCE TAG [TIMEOUT_MS]');
  process.exit(2);
}
const budget = timeoutMillis === undefined ? {} : { timeoutMillis };

const results = [];
// The stock exporter, with each export's outcome written down.
function recorded(signal, exporter) {
  return {
    export(items, done) {
      exporter.export(items, (result) => {
        results.push({ signal, items: items.length, code: result.code, error: result.error ? String(result.error.message ?? result.error) : null });
        done(result);
      });
    },
    forceFlush: () => exporter.forceFlush(),
    shutdown: () => exporter.shutdown(),
    selectAggregationTemporality: exporter.selectAggregationTemporality?.bind(exporter),
    selectAggregation: exporter.selectAggregation?.bind(exporter),
  };
}

const headers = (client) => ({ 'x-quillmesh-relay-nonce': nonce, 'x-quillmesh-client': client });
const resource = resourceFromAttributes({ 'service.name': 'claude-code', 'service.version': '2.1.0', 'session.id': `${tag}-session` });

const logs = new LoggerProvider({
  resource,
  processors: [
    new BatchLogRecordProcessor({
      exporter: recorded('logs', new OTLPLogExporter({ url: `${base}/v1/logs`, headers: headers('claude'), ...budget })),
      maxExportBatchSize: 50,
      scheduledDelayMillis: 50,
    }),
  ],
});
const logger = logs.getLogger('com.anthropic.claude_code.events', '2.1.0');
for (let i = 0; i < 120; i++) {
  logger.emit({
    body: 'claude_code.api_request',
    attributes: {
      'event.name': 'api_request', 'request.id': `${tag}-log-${i}`, model: 'claude-sonnet-4',
      input_tokens: String(1000 + i), output_tokens: String(i), prompt: 'SECRET-PROMPT refactor the module',
      api_key: 'sk-live-SECRET',
    },
  });
}

const traces = new BasicTracerProvider({
  resource,
  spanProcessors: [
    new BatchSpanProcessor(
      recorded('traces', new OTLPTraceExporter({ url: `${base}/v1/traces`, headers: headers('codex'), ...budget })),
      { maxExportBatchSize: 25, scheduledDelayMillis: 50 },
    ),
  ],
});
const tracer = traces.getTracer('codex', '0.9.0');
for (let i = 0; i < 60; i++) {
  tracer.startSpan('codex.api_request', {
    attributes: {
      'gen_ai.system': 'openai', 'gen_ai.request.model': 'gpt-5', 'gen_ai.usage.input_tokens': 900 + i,
      'gen_ai.usage.output_tokens': 120, 'request.id': `${tag}-span-${i}`, 'thread.id': `${tag}-thread`,
    },
  }).end();
}

const reader = new PeriodicExportingMetricReader({
  exporter: recorded('metrics', new OTLPMetricExporter({ url: `${base}/v1/metrics`, headers: headers('codex'), ...budget })),
  exportIntervalMillis: 3600000,
});
const meters = new MeterProvider({ resource, readers: [reader] });
meters.getMeter('grok', '1.0.0').createCounter('grok.token.usage').add(77, { model: 'grok-4', input_tokens: 50, output_tokens: 27 });

await Promise.all([logs.forceFlush(), traces.forceFlush(), meters.forceFlush()]);
await Promise.all([logs.shutdown(), traces.shutdown(), meters.shutdown()]);
for (const r of results) console.log(JSON.stringify(r));
