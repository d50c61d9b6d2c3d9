#!/usr/bin/env node
// Conversations in Chromium against the real program (browser mode), the real
// service and the PulseAudio rig with the synthetic on-device model:
//  1. end of speech (the end of the burst played into the rig's microphone) →
//     the first answer token on screen, auto-send on, median of N, in normal
//     mode (the service's recognition server and built-in model) and in offline
//     mode (on-device recognition, an own endpoint on loopback), each with the
//     quick answer on (the default) and off, and how many quick answers were
//     started and dropped;
//  2. the quick answers started and dropped on natural speech: espeak-ng
//     sentences with pauses inside, in offline mode;
//  3. streaming render cost: a 50 KB Markdown answer with math streamed at 100
//     deltas per second; the main thread's tasks during the stream (p50, p95,
//     max), from a Chromium trace.
// Usage: scripts/bench/conversation.mjs [runs] [--render-only]   (runs default 10;
//        --render-only: part 3 alone, on a conversation in offline mode)
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { conversationRig, endConversation, openStartScreen, startConversation, setOwnEndpoint } from '../../e2e/lib/conversation.mjs';
import { repoRoot } from '../../e2e/lib/harness.mjs';
import { startKeyring } from '../../e2e/lib/keyring.mjs';
import { llmServer } from '../../e2e/lib/llm_server.mjs';

const args = process.argv.slice(2);
const renderOnly = args.includes('--render-only');
const runs = Number(args.find((a) => !a.startsWith('--')) ?? 10);

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
};
const summary = (values) =>
  `median ${percentile(values, 50).toFixed(0)} ms, min ${Math.min(...values).toFixed(0)} ms, max ${Math.max(...values).toFixed(0)} ms over ${values.length}`;

async function enableAutoSend(page) {
  await page.getByRole('button', { name: 'Управление звуком' }).click();
  await page.getByRole('switch', { name: 'Авто: Кандидат' }).check();
  await page.keyboard.press('Escape');
}

// Plays the short burst (0.3 s of quiet, 0.2 s of noise) and waits for a new
// answer with text; times from the end of the noise, counted from the start of
// the player (which makes them a little too long by the player's start-up): to
// the answer's creation (the phrase sent) and to its first token.
const NOISE_END_MS = 500;
async function speechToAnswer(rig) {
  const { page } = rig;
  const before = await page.getByTestId('answer').count();
  await page.evaluate((n) => {
    window.__times = new Promise((resolve) => {
      let sent = 0;
      const check = () => {
        const answers = document.querySelectorAll('[data-testid="answer"]');
        if (answers.length > n && !sent) sent = Date.now();
        if (answers.length > n && answers[n].textContent.trim() !== '') {
          observer.disconnect();
          resolve({ sent, token: Date.now() });
        }
      };
      const observer = new MutationObserver(check);
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  }, before);
  const play = rig.playShortBurst();
  const speechEnd = play.started + NOISE_END_MS;
  const t = await page.evaluate(() => window.__times);
  await play.done;
  return { sent: t.sent - speechEnd, token: t.token - speechEnd };
}

async function latencyRuns(rig, label) {
  await rig.page.getByTestId('conversation-screen').waitFor({ timeout: 30000 });
  await enableAutoSend(rig.page);
  await speechToAnswer(rig);  // warm-up
  const times = [];
  for (let i = 0; i < runs; ++i) times.push(await speechToAnswer(rig));
  console.log(`${label}: end of speech → first answer token on screen: ${summary(times.map((t) => t.token))}`);
  console.log(`${label}:   of which end of speech → phrase sent: ${summary(times.map((t) => t.sent))}`);
}

// Ends the conversation; the page's count of its quick answers.
async function endAndCount(rig) {
  await endConversation(rig.page);
  const line = [...rig.console].reverse().find((l) => l.startsWith('Quick answers in this conversation:'));
  const [, started, dropped] = line?.match(/(\d+) started, (\d+) dropped/) ?? [];
  return `quick answers started ${started}, dropped ${dropped}${Number(started) > 0 ? ` (${((100 * dropped) / started).toFixed(0)} %)` : ''}`;
}

async function setQuickAnswer(page, on) {
  await page.getByRole('button', { name: 'Настройки' }).click();
  const toggle = page.getByRole('switch', { name: 'Быстрый ответ' });
  if (on) await toggle.check();
  else await toggle.uncheck();
}

// The latency runs with the quick answer on, then off, a conversation each.
async function latencyBothWays(rig, label, begin) {
  await begin();
  await latencyRuns(rig, `${label}, quick answer on`);
  console.log(`${label}, quick answer on: ${await endAndCount(rig)} over ${runs + 1} phrases`);
  await setQuickAnswer(rig.page, false);
  await begin();
  await latencyRuns(rig, `${label}, quick answer off`);
  await endConversation(rig.page);
  await setQuickAnswer(rig.page, true);
}

// espeak-ng sentences with pauses inside (commas, a colon, a dash), 1.5 s apart.
const SENTENCES = [
  'Добрый день. Расскажите, пожалуйста, о себе.',
  'Какой у вас опыт работы с распределёнными системами, и сколько лет вы этим занимаетесь?',
  'Хорошо. А теперь, если можно, подробнее о последнем проекте: какие были сложности, и как вы их решали?',
  'Интересно — а что бы вы сделали иначе, если бы начинали сегодня?',
  'Спасибо. Последний вопрос: почему вы хотите работать именно у нас?',
];

function naturalSpeech(dir) {
  const parts = SENTENCES.map((text, i) => {
    const file = path.join(dir, `sentence-${i}.wav`);
    execFileSync('sh', ['-c', `espeak-ng -v ru --stdout '${text}' | sox -t wav - -r 16000 -c 1 -b 16 '${file}' pad 0 1.5`]);
    return file;
  });
  const out = path.join(dir, 'natural.wav');
  execFileSync('sox', [...parts, out]);
  return out;
}

async function naturalSpeechShare(rig, begin) {
  const wav = naturalSpeech(rig.work);
  await begin();
  await rig.page.getByTestId('conversation-screen').waitFor({ timeout: 30000 });
  await enableAutoSend(rig.page);
  const player = spawn(path.join(repoRoot, 'scripts/rig/pulse'), ['feed', rig.pulse.KELVORAN_RIG_DIR, wav], { stdio: 'ignore' });
  await new Promise((resolve) => player.on('exit', resolve));
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const phrases = await rig.page.getByTestId('answer').count();
  console.log(`natural speech (${SENTENCES.length} espeak-ng sentences, ${phrases} answers): ${await endAndCount(rig)}`);
}

function bigAnswer() {
  const parts = [];
  for (let i = 0; parts.join('\n\n').length < 50 * 1024; ++i) {
    parts.push(`## Раздел ${i + 1}\n\nЭнергия покоя $E=mc^2$ и сумма $\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$ — **пример** текста с *выделением* и \`кодом\`.`);
    parts.push(`| Параметр | Значение |\n|---|---|\n| a | ${i} |\n| b | ${i * 2} |`);
    parts.push(`$$\n\\int_0^1 x^${i % 5} \\, dx = \\frac{1}{${(i % 5) + 1}}\n$$`);
    parts.push(`- пункт один\n- пункт два с [ссылкой](https://example.org/${i})\n- пункт три`);
  }
  return parts.join('\n\n');
}

async function renderCost(rig, llm) {
  const { page } = rig;
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  const before = await page.getByTestId('answer').count();
  await page.getByPlaceholder('Введите сообщение...').fill('Длинный ответ');
  await page.getByRole('button', { name: 'Отправить' }).click();
  await page.waitForFunction((n) => {
    const a = document.querySelectorAll('[data-testid="answer"]')[n];
    return a && a.textContent.includes('Конец ответа.');
  }, before, { timeout: 120000, polling: 100 });
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  await done;
  // The page's main thread: of the renderers' main threads, the one that worked most.
  const mains = events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const busy = (m) => events.reduce((sum, e) => sum + (e.name === 'RunTask' && e.pid === m.pid && e.tid === m.tid ? e.dur ?? 0 : 0), 0);
  const main = mains.sort((a, b) => busy(b) - busy(a))[0];
  const tasks = events.filter((e) => e.name === 'RunTask' && e.ph === 'X' && main && e.pid === main.pid && e.tid === main.tid && e.dur);
  const durations = tasks.map((t) => t.dur / 1000).filter((d) => d > 0.05);
  // Where the main thread's time went.
  const kinds = {};
  for (const e of events) {
    if (e.ph !== 'X' || !main || e.pid !== main.pid || e.tid !== main.tid || !e.dur) continue;
    if (['FunctionCall', 'Layout', 'UpdateLayoutTree', 'Paint', 'PrePaint', 'Layerize', 'ParseHTML', 'MajorGC', 'MinorGC', 'TimerFire', 'EventDispatch', 'RunMicrotasks'].includes(e.name)) {
      kinds[e.name] = (kinds[e.name] ?? 0) + e.dur / 1000;
    }
  }
  console.log('main thread by kind (ms):', Object.entries(kinds).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', '));
  const total = durations.reduce((a, b) => a + b, 0);
  console.log(`streaming render, ${llm.deltas} deltas of a ${(llm.size / 1024).toFixed(0)} KB answer: main-thread tasks p50 ${percentile(durations, 50).toFixed(2)} ms, ` +
    `p95 ${percentile(durations, 95).toFixed(2)} ms, max ${Math.max(...durations).toFixed(2)} ms; ${total.toFixed(0)} ms in all, ${(total / llm.deltas).toFixed(2)} ms per delta`);
}

// Normal mode.
if (!renderOnly) {
  const rig = await conversationRig();
  try {
    await latencyBothWays(rig, 'normal mode (service recognition and built-in model)', async () => {
      await openStartScreen(rig.page);
      await startConversation(rig.page);
    });
  } finally {
    await rig.cleanup();
  }
}

// Offline mode, the natural speech, then the render cost on a conversation of its own.
{
  const keyring = await startKeyring();
  const text = `${bigAnswer()}\n\nКонец ответа.`;
  const pieces = (t) => t.match(/[\s\S]{1,24}/g);
  const long = { deltas: pieces(text).length, size: text.length };
  const llm = await llmServer({ deltaMs: 10, answer: (req) => (JSON.stringify(req.messages).includes('Длинный ответ') ? text : 'Короткий ответ.'), pieces: (t) => (t === text ? pieces(t) : [t]) });
  const rig = await conversationRig({ env: keyring.env });
  const begin = async () => {
    await openStartScreen(rig.page);
    await rig.page.getByLabel('Бесплатный автономный режим').check();
    await startConversation(rig.page);
  };
  try {
    await setOwnEndpoint(rig.page, llm);
    if (!renderOnly) {
      await latencyBothWays(rig, 'offline mode (on-device recognition, own endpoint)', begin);
      await naturalSpeechShare(rig, begin);
    }
    await begin();
    await rig.page.getByTestId('conversation-screen').waitFor({ timeout: 30000 });
    await renderCost(rig, long);
  } finally {
    await rig.cleanup();
    await llm.close();
    keyring.stop();
  }
}
