// Recognition streams at real-time pace over gRPC, as the program's cloud
// recognizer sends them: the session options first, then 40 ms of 16 kHz
// LINEAR16 audio every 40 ms. The audio is quiet with a 0.5 s burst of loud
// noise every 3 s; the synthetic model says one word per burst, so each burst
// should come back as one final, and the time from the burst's last chunk to
// that final is the delay measured.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const here = path.dirname(fileURLToPath(import.meta.url));
const protoRoot = path.resolve(here, '../../../../native/proto');

const RATE = 16000;
export const CHUNK_MS = 40;
const CHUNK_SAMPLES = (RATE * CHUNK_MS) / 1000; // 640 samples, 1280 bytes
const CYCLE_CHUNKS = 3000 / CHUNK_MS; // a burst every 3 s
const BURST_SAMPLES = RATE / 2; // of 0.5 s
const BURST_AT = 25; // chunks into the cycle
// Once the time is up: quiet for this long, so the last burst's final can come.
const DRAIN_MS = 2500;
// A stream broken by the server is opened again after this pause (the program's first retry).
const RETRY_MS = 1000;

let loaded;
function protos() {
  if (!loaded) {
    const options = { keepCase: true, longs: Number, enums: String, defaults: false, oneofs: true, includeDirs: [protoRoot] };
    const stt = grpc.loadPackageDefinition(protoLoader.loadSync('speechkit/stt/v3/stt.proto', options));
    const endpoint = grpc.loadPackageDefinition(protoLoader.loadSync('yandex/cloud/endpoint/api_endpoint.proto', options));
    loaded = { Recognizer: stt.speechkit.stt.v3.Recognizer, Endpoints: endpoint.yandex.cloud.endpoint.ApiEndpointService };
  }
  return loaded;
}

// Each client its own connection, as each desktop has: no shared subchannel pool.
const channelOptions = { 'grpc.use_local_subchannel_pool': 1, 'grpc.max_reconnect_backoff_ms': 1000 };

// What endpoint discovery answers for the recognizer, asked at `address`.
export function discover(address) {
  const { Endpoints } = protos();
  const client = new Endpoints(address, grpc.credentials.createInsecure(), channelOptions);
  return new Promise((resolve, reject) => {
    client.List({}, { deadline: Date.now() + 10_000 }, (error, reply) => {
      client.close();
      if (error) return reject(error);
      resolve((reply.endpoints ?? []).find((e) => e.id === 'ai-stt-v3')?.address ?? null);
    });
  });
}

function pcm(seed, loud) {
  let x = seed >>> 0;
  const out = Buffer.alloc(CHUNK_SAMPLES * 2);
  for (let i = 0; i < CHUNK_SAMPLES; i++) {
    x = (x * 1664525 + 1013904223) >>> 0;
    const r = x / 2 ** 32 - 0.5;
    out.writeInt16LE(Math.round(r * (loud ? 16000 : 60)), i * 2);
  }
  return out;
}

// A few chunks of each kind, reused: the audio costs the client next to nothing.
const QUIET = Array.from({ length: 16 }, (_, i) => pcm(i + 1, false));
const LOUD = Array.from({ length: 16 }, (_, i) => pcm(i + 101, true));
const BURST_CHUNKS = Math.ceil(BURST_SAMPLES / CHUNK_SAMPLES); // 13; the last one loud only in part
const TAIL = (() => {
  const b = Buffer.from(QUIET[0]);
  LOUD[0].copy(b, 0, 0, (BURST_SAMPLES - (BURST_CHUNKS - 1) * CHUNK_SAMPLES) * 2);
  return b;
})();

// The next chunk number, from `n`, that is not inside a burst: a stream starts
// (or starts again) in the quiet, so each word it hears is a burst it sent whole.
function quietFrom(n) {
  const k = n % CYCLE_CHUNKS;
  return k >= BURST_AT && k < BURST_AT + BURST_CHUNKS ? n + (BURST_AT + BURST_CHUNKS - k) : n;
}

function chunkAt(n) {
  const k = n % CYCLE_CHUNKS;
  if (k < BURST_AT || k >= BURST_AT + BURST_CHUNKS) return { data: QUIET[n % QUIET.length] };
  if (k === BURST_AT + BURST_CHUNKS - 1) return { data: TAIL, burstEnd: true };
  return { data: LOUD[n % LOUD.length], burstStart: k === BURST_AT };
}

function sessionOptions() {
  return {
    session_options: {
      recognition_model: {
        audio_format: { raw_audio: { audio_encoding: 'LINEAR16_PCM', sample_rate_hertz: 16000, audio_channel_count: 1 } },
        text_normalization: { text_normalization: 'TEXT_NORMALIZATION_ENABLED', profanity_filter: false, literature_text: true },
        language_restriction: { restriction_type: 'WHITELIST', language_code: ['ru-RU'] },
        audio_processing_type: 'REAL_TIME',
      },
      eou_classifier: { default_classifier: { type: 'DEFAULT', max_pause_between_words_hint_ms: 500 } },
    },
  };
}

const now = () => performance.timeOrigin + performance.now();

// One conversation's recognition: streams on `token` from now until `untilMs`
// (an absolute time), reopened after a break when `reconnect` is set. Answers
// what it saw: bursts, finals with their delays, failures, reopened streams and
// how late the client itself sent its chunks.
export function runConversation({ address, token, untilMs, reconnect, phase }) {
  const { Recognizer } = protos();
  const client = new Recognizer(address, grpc.credentials.createInsecure(), channelOptions);
  const stats = {
    bursts: 0,
    finals: 0,
    spurious: 0,
    delays: [],
    failures: [], // {at, code, details}
    streams: 0,
    chunks: 0, // 40 ms each: the audio sent
    reopened: 0,
    reopenedFinals: 0,
    lateness: [], // ms the client sent after a chunk's time, sampled
    refused: null,
  };
  let n = phase; // chunk number: where in the 3 s cycle this conversation starts
  return new Promise((resolveAll) => {
    const openStream = (isReopen) => {
      stats.streams++;
      n = quietFrom(n);
      const pending = []; // bursts ({start, end}) not yet answered by a final
      let open = null; // the burst being sent
      let working = false;
      let ended = false;
      const metadata = new grpc.Metadata();
      metadata.set('authorization', `Bearer ${token}`);
      const call = client.RecognizeStreaming(metadata);
      call.write(sessionOptions());
      const start = now();
      let sent = 0;
      let timer = null;
      const tick = () => {
        if (ended) return;
        const t = now();
        const stopAt = untilMs + DRAIN_MS;
        // Every chunk whose time has come: never ahead of real time, never skipped.
        while (start + (sent + 1) * CHUNK_MS <= t) {
          const due = start + (sent + 1) * CHUNK_MS;
          if (due > stopAt) break;
          if (sent % 25 === 0) stats.lateness.push(t - due);
          // No new burst after the time is up: the drain is quiet.
          const { data, burstStart, burstEnd } = due > untilMs && !open ? { data: QUIET[0] } : chunkAt(n);
          call.write({ chunk: { data } });
          if (burstStart) {
            open = { start: due - CHUNK_MS, end: null };
            pending.push(open);
            stats.bursts++;
          }
          if (burstEnd && open) {
            open.end = due;
            open = null;
          }
          sent++;
          stats.chunks++;
          n++;
        }
        if (start + (sent + 1) * CHUNK_MS > stopAt) {
          ended = true;
          call.end();
          return;
        }
        timer = setTimeout(tick, Math.max(1, start + (sent + 1) * CHUNK_MS - now()));
      };
      call.on('data', (r) => {
        if (r.status_code && r.status_code.code_type === 'WORKING') {
          if (!working && isReopen) stats.reopened++;
          working = true;
        }
        if (r.final) {
          const t = now();
          // The oldest burst not yet answered is the one this final answers. The
          // model's endpoint comes half a second after the word began, about when
          // the burst ends: a final may come before its burst's last chunk went.
          if (pending.length) {
            const b = pending.shift();
            stats.delays.push(t - (b.end ?? t));
            stats.finals++;
            if (isReopen) stats.reopenedFinals++;
          } else stats.spurious++;
        }
      });
      let finished = false;
      const finish = (error) => {
        if (finished) return;
        finished = true;
        ended = true;
        if (timer) clearTimeout(timer);
        // Bursts sent on a stream that broke are not answered: not counted as missing.
        if (error) stats.bursts -= pending.length;
        if (error) {
          stats.failures.push({ at: now(), code: grpc.status[error.code] ?? String(error.code), details: error.details });
          if (error.code === grpc.status.UNAUTHENTICATED || error.code === grpc.status.FAILED_PRECONDITION) {
            stats.refused = `${grpc.status[error.code]}: ${error.details}`;
          }
          if (reconnect && !stats.refused && now() + RETRY_MS < untilMs) {
            setTimeout(() => openStream(true), RETRY_MS);
            return;
          }
        }
        client.close();
        resolveAll(stats);
      };
      call.on('error', (e) => finish(e));
      call.on('status', (s) => {
        if (s.code === grpc.status.OK) finish(null);
      });
      call.on('end', () => {});
      tick();
    };
    openStream(false);
  });
}
