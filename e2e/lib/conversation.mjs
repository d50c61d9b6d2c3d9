// A whole set-up for conversations: the PulseAudio rig, a working folder with
// the synthetic on-device model, the real service (with its recognition
// server), the real program in browser mode, and a signed-in page. The rig
// keeps what the program opened in "the system browser" (`recorder`) and every
// address the page asked for (`requested`).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { launchBrowser, repoRoot, settled, startProgram, tempDir } from './harness.mjs';
import { homeFor } from './deep_link.mjs';
import { startService } from './service.mjs';
import { addAccount, browserRecorder, signInFromLoginScreen } from './sign_in.mjs';

const rig = path.join(repoRoot, 'scripts/rig/pulse');
export const everythingServer = path.join(repoRoot, 'native/tests/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');

// model: "workdir" puts the synthetic model in the working folder of the service and
// the program (the folder both always knew); "none" leaves both without a model.
// modelArgs: options of scripts/rig/sherpa-model for it (by default it hears each onset).
export async function conversationRig({ env: extraEnv = {}, balance = 60, model = 'workdir', modelArgs = [] } = {}) {
  const pulse = Object.fromEntries(execFileSync(rig, ['start'], { encoding: 'utf8' }).trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)));
  const work = tempDir('kelvoran-conversation-');
  if (model === 'workdir') execFileSync(path.join(repoRoot, 'scripts/rig/sherpa-model'), [path.join(work, 'audio/models/vosk-model-small-streaming-ru'), ...modelArgs]);
  const burst = path.join(work, 'burst.wav');
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', burst, 'synth', '0.8', 'whitenoise', 'vol', '0.5', 'pad', '0.3', '1.2']);
  // A burst shorter than the recognizer's end-of-phrase pause (0.5 s): the phrase ends after the sound does.
  const shortBurst = path.join(work, 'short-burst.wav');
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', shortBurst, 'synth', '0.2', 'whitenoise', 'vol', '0.5', 'pad', '0.3', '1.0']);
  const account = { login: 'anna', password: 'correct horse battery', name: 'Анна Петрова', email: 'anna@example.org', balance };
  const cleanups = [() => spawnSync(rig, ['stop', pulse.KELVORAN_RIG_DIR])];
  const cleanup = async () => {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning */ }
    }
  };
  try {
    const service = await startService({ cwd: work });
    cleanups.push(() => service.stop());
    await addAccount(service, account);
    const home = homeFor(service);
    const recorder = browserRecorder();
    const program = await startProgram({
      home, cwd: work,
      env: { ...pulse, BROWSER: recorder.script, KELVORAN_SPEECH_ENDPOINT: `grpc://127.0.0.1:${service.speechPort}`, ...extraEnv },
    });
    cleanups.push(() => program.stop());
    const browser = await launchBrowser();
    cleanups.push(() => browser.close());
    const page = await browser.context.newPage();
    const console = [];
    page.on('console', (m) => console.push(m.text()));
    // Every address the page asks for (documents, scripts, fetches, WebSockets).
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    page.on('websocket', (ws) => requested.push(ws.url()));
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(program.address);
    await settled(page);
    const { token, user } = await signInFromLoginScreen({ page, context: browser.context, service, recorder, home, account });
    return {
      pulse, work, burst, service, home, program, browser, page, token, user, console, cleanup, recorder, requested,
      feedBurst: () => spawnSync(rig, ['feed', pulse.KELVORAN_RIG_DIR, burst]),
      // Plays the short burst without blocking this process (a server of the test may live in it);
      // resolves when the player has started, with the time it was started.
      playShortBurst: () => {
        const started = Date.now();
        const player = spawn(rig, ['feed', pulse.KELVORAN_RIG_DIR, shortBurst], { stdio: 'ignore' });
        return { started, done: new Promise((resolve) => player.on('exit', resolve)) };
      },
      // Streams of clients still capturing from the rig's devices (the rig's own remap source is a module, client "-").
      captureStreams: () => execFileSync('pactl', ['list', 'short', 'source-outputs'], { env: { ...process.env, ...pulse }, encoding: 'utf8' })
        .split('\n').filter((line) => line.trim() && line.split('\t')[2] !== '-').join('\n'),
    };
  } catch (err) {
    await cleanup();
    throw err;
  }
}

// The start screen with the given template selected (by its title in the templates panel).
export async function openStartScreen(page, title) {
  await page.getByRole('button', { name: 'Чаты' }).click();
  await page.getByRole('heading', { name: 'Новая сессия' }).waitFor();
  if (title) await page.getByTestId('panel-templates').getByText(title, { exact: true }).click();
}

// "Настройки" → "Внешняя LLM": the own endpoint that offline mode answers from (its key goes to the keyring).
export async function setOwnEndpoint(page, llm, modelId = 'offline-model') {
  await page.getByRole('button', { name: 'Настройки' }).click();
  const form = page.getByRole('region', { name: 'Внешняя LLM' });
  await form.getByLabel('Base URL').fill(llm.baseUrl);
  await form.getByLabel('Model ID').fill(modelId);
  await form.getByLabel('API Key').fill(llm.apiKey);
  await form.getByRole('button', { name: 'Сохранить' }).click();
  await form.getByText('Сохранено!').waitFor();
}

export async function startConversation(page) {
  await page.getByRole('button', { name: 'Начать' }).click();
}

export async function endConversation(page) {
  await page.getByRole('button', { name: 'Завершить диалог' }).click();
  await page.getByRole('heading', { name: 'Новая сессия' }).waitFor({ timeout: 20000 });
}
