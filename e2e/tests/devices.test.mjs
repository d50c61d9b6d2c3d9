// Sound devices in a conversation, end to end on the PulseAudio rig: a device
// that goes away turns its role red and is taken again when it comes back, a
// role on "Как в системе" follows a new default device, each role has a level
// meter, and echo suppression keeps the speakers out of the microphone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { eventually } from '../lib/eventually.mjs';
import { api } from '../lib/service.mjs';
import { conversationRig, endConversation, openStartScreen, startConversation } from '../lib/conversation.mjs';

const pactl = (rig, ...args) => execFileSync('pactl', args, { env: { ...process.env, ...rig.pulse }, encoding: 'utf8' }).trim();
const paplay = (rig, device, wav) => execFileSync('paplay', ['-d', device, wav], { env: { ...process.env, ...rig.pulse } });
const speakerSink = ['module-null-sink', 'sink_name=rig_speaker', 'rate=48000', 'channels=2', 'norewinds=1', 'sink_properties=device.description=RigSpeaker'];

const connections = (rig) => (rig.program.readLog().match(/Подключено к серверу распознавания/g) ?? []).length;
const rowsOf = (page, roleName) => page.locator('[data-testid="transcript-row"][data-partial="false"]').filter({ hasText: `${roleName}: ` });
const chipOf = (page, roleName) => page.getByTestId('role-status').filter({ hasText: roleName });

// A template of our own with a microphone "Я" and a speaker "Собеседник".
async function twoRoleTemplate(rig, title) {
  const made = await api(rig.service, 'POST', `/user/${rig.user.id}/script`, rig.token, {
    code: 'devices', title, description: 'Проверка устройств', system: 'Ты помощник.', template: '{message}',
    roles: { microphone: { type: 'microphone', name: 'Я' }, speaker: { type: 'speaker', name: 'Собеседник' } },
    publicity: true,
  });
  assert.equal(made.status, 201, JSON.stringify(made.body));
}

// Picks an entry of a role's device list on the start screen.
async function chooseDevice(page, roleName, entry) {
  await page.getByRole('combobox', { name: roleName }).click();
  await page.getByRole('option', { name: entry, exact: true }).click();
  await page.getByRole('listbox').waitFor({ state: 'detached' });
}

test('a pinned sink that goes away turns its role red and is heard again when it comes back; a role on "Как в системе" follows a new default sink', async () => {
  const rig = await conversationRig();
  const { page, program } = rig;
  try {
    await twoRoleTemplate(rig, 'Устройства');
    await openStartScreen(page, 'Устройства');
    // The system's choice is the entry chosen by default; the speakers' role is pinned to the rig's sink.
    await page.getByRole('combobox', { name: 'Собеседник' }).getByText('Как в системе — RigSpeaker').waitFor();
    await chooseDevice(page, 'Собеседник', 'RigSpeaker');
    const connected = connections(rig);
    await startConversation(page);
    await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
    await eventually(() => connections(rig) >= connected + 2, { timeoutMs: 15000, what: 'both roles\' recognizers connected' });
    await page.getByTestId('level-microphone').waitFor();
    await page.getByTestId('level-speaker').waitFor();

    // The sink is unplugged: its role goes red and says why, the conversation stays.
    const module = pactl(rig, 'list', 'short', 'modules').split('\n').find((line) => line.includes('sink_name=rig_speaker')).split('\t')[0];
    pactl(rig, 'unload-module', module);
    await page.locator('[data-testid="role-status"][data-state="failed"]').filter({ hasText: 'Собеседник' }).waitFor({ timeout: 10000 });
    assert.equal(await chipOf(page, 'Я').getAttribute('data-state'), 'working');
    await page.getByTestId('informer').getByText('Распознавание «Собеседник»: аудиоустройство «RigSpeaker» отключено — запись продолжится, когда оно вернётся').waitFor();

    // It is plugged in again: the role is back and hears the other side.
    pactl(rig, 'load-module', ...speakerSink);
    await page.locator('[data-testid="role-status"][data-state="working"]').filter({ hasText: 'Собеседник' }).waitFor({ timeout: 10000 });
    paplay(rig, 'rig_speaker', rig.burst);
    await rowsOf(page, 'Собеседник').first().waitFor({ timeout: 20000 });
    assert.match(program.readLog(), /Audio device gone: waiting for it to come back[^\n]*\n(.*\n)*.*Audio device back: capturing again/);
    await endConversation(page);

    // Now on "Как в системе": a headset becomes the default sink, and the role captures from it.
    await chooseDevice(page, 'Собеседник', 'Как в системе — RigSpeaker');
    const again = connections(rig);
    await startConversation(page);
    await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
    await eventually(() => connections(rig) >= again + 2, { timeoutMs: 15000, what: 'both roles\' recognizers connected' });
    assert.equal(await rowsOf(page, 'Собеседник').count(), 0);
    pactl(rig, 'load-module', 'module-null-sink', 'sink_name=rig_headset', 'rate=48000', 'channels=2', 'norewinds=1', 'sink_properties=device.description=RigHeadset');
    pactl(rig, 'set-default-sink', 'rig_headset');
    await eventually(() => /Audio device: following the new default/.test(program.readLog()), { what: () => program.readLog() });
    paplay(rig, 'rig_headset', rig.burst);
    await rowsOf(page, 'Собеседник').first().waitFor({ timeout: 20000 });
    await endConversation(page);
  } finally {
    await rig.cleanup();
  }
});

test('echo suppression keeps what the speakers play out of the microphone; switched off, the microphone hears it', async () => {
  const rig = await conversationRig();
  const { page } = rig;
  try {
    await twoRoleTemplate(rig, 'Эхо');
    // The room: the rig's microphone hears its speakers 60 ms late and 6 dB quieter (the loopback is the only player yet).
    pactl(rig, 'load-module', 'module-loopback', 'source=rig_speaker.monitor', 'sink=rig_mic_feed', 'latency_msec=60');
    const room = await eventually(() => pactl(rig, 'list', 'short', 'sink-inputs').split('\t')[0], { what: 'the room\'s loopback playing' });
    pactl(rig, 'set-sink-input-volume', room, '0.5');

    // The other side's voice (espeak-ng), as the recognizer hears it.
    const voice = `${rig.work}/voice.wav`;
    execFileSync('sh', ['-c', `espeak-ng -v ru --stdout 'Добрый день. Расскажите о вашем опыте работы.' | sox -t wav - -r 16000 -c 1 -b 16 '${voice}'`]);

    const converse = async () => {
      const connected = connections(rig);
      await openStartScreen(page, 'Эхо');
      await startConversation(page);
      await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
      await eventually(() => connections(rig) >= connected + 2, { timeoutMs: 15000, what: 'both roles\' recognizers connected' });
      // The other side speaks twice; the suppression learns the room from the first time (the very
      // first moments of the speakers' first sound can still come through) and is judged on the second.
      paplay(rig, 'rig_speaker', voice);
      await rowsOf(page, 'Собеседник').first().waitFor({ timeout: 20000 });
      await new Promise((resolve) => setTimeout(resolve, 2000));
      const before = await rowsOf(page, 'Я').count();
      paplay(rig, 'rig_speaker', voice);
      await rowsOf(page, 'Собеседник').nth(1).waitFor({ timeout: 20000 });
      // The microphone's phrase, if it heard one, ends within the speaker's phrase's pause.
      await new Promise((resolve) => setTimeout(resolve, 3000));
      const heard = (await rowsOf(page, 'Я').count()) - before;
      await endConversation(page);
      return heard;
    };

    assert.equal(await converse(), 0, 'the microphone heard the speakers through echo suppression');

    await page.getByRole('button', { name: 'Настройки' }).click();
    await page.getByLabel('Подавление эха').uncheck();
    assert.ok((await converse()) > 0, 'without echo suppression the microphone hears the speakers');
  } finally {
    await rig.cleanup();
  }
});
