import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import type { RecognitionHealth, RecognitionOptions, SessionLevel } from '../local/protocol';
import type { CustomLlmStore } from '../stores/CustomLlmStore';
import type { DialogStore } from '../stores/DialogStore';
import type { RecognitionStatusStore } from '../stores/RecognitionStatusStore';
import type { SettingsStore } from '../stores/SettingsStore';
import { deviceTypeOf, LOOPBACK_ROLE_KEY } from '../templates/roleDevice';
import { isRecord } from '../values';
import type { LocalServerService } from './LocalServerService';
import { isUnreachable, LOCAL_SERVICE_UNREACHABLE, localServiceReason } from './localServiceReason';
import type { NotifierService } from './NotifierService';
import type { QuickAnswerService } from './QuickAnswerService';
import type { RecognitionModelService } from './RecognitionModelService';

/** The outcome of checking a role's device before a conversation. */
export type DeviceCheck = 'ok' | 'no_device' | 'not_connected';

/** Why a role's recognition did not start. */
export type RoleStartFailure =
  | { kind: 'not_connected' }
  | { kind: 'no_device' }
  /** The conversation's service session is gone (ended at zero balance). */
  | { kind: 'no_service_session' }
  /** The local service answered without a session id. */
  | { kind: 'no_session_id' }
  /** The local service refused the start, or did not answer in time. */
  | { kind: 'refused'; error: unknown };

/** The on-device recognizer could not be created: in practice, no usable model. */
function isLocalRecognizerFailure(error: unknown): boolean {
  if (!isRecord(error) || error.message !== 'start_session_error') return false;
  return typeof error.description === 'string' && error.description.includes('LocalRecognizer');
}

/**
 * Speech recognition of a conversation: one session of the local service per
 * speaker role, on the role's device (or the system's default, when the role
 * follows it), a microphone's sound cleaned of the other parties' echo when
 * the setting and the role allow. Each result goes, through the quick answer,
 * into the transcript, and the phrases due from it to the assistant. The health and
 * the levels the local service reports of each session are kept per role, and
 * the start and end of each failure are announced once.
 */
@injectable()
export class RecognitionService {
  constructor(
    @inject(TYPES.LocalServerService) private readonly localServer: LocalServerService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.CustomLlmStore) private readonly customLlm: CustomLlmStore,
    @inject(TYPES.QuickAnswerService) private readonly quick: QuickAnswerService,
    @inject(TYPES.RecognitionStatusStore) private readonly status: RecognitionStatusStore,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
    @inject(TYPES.RecognitionModelService) private readonly models: RecognitionModelService,
    @inject(TYPES.SettingsStore) private readonly settings: SettingsStore,
  ) {
    this.localServer.onRecognitionHealth((event) => this.onHealth(event));
    this.localServer.onSessionLevel((event) => this.onLevel(event));
  }

  /** The speaker roles of the selected template, in order. */
  roleKeys(): string[] {
    return [...this.dialog.getTemplateRolesList().keys()];
  }

  /** Makes sure the role has a device of its kind that is present now. */
  async validateAndInitializeAudioDevice(roleKey: string): Promise<boolean> {
    return (await this.checkRoleDevice(roleKey)) === 'ok';
  }

  /** As validateAndInitializeAudioDevice, telling a missing device from an unreachable local service. */
  async checkRoleDevice(roleKey: string): Promise<DeviceCheck> {
    const type = deviceTypeOf(roleKey);
    const current = this.dialog.getRoleAudioDeviceID(roleKey);
    let devices;
    try {
      devices = (await this.localServer.audioGetDevices(type))?.devices ?? [];
    } catch (err) {
      if (current) {
        console.warn(`Could not list ${type} devices; role "${roleKey}" keeps its device:`, err);
        return 'ok';
      }
      console.error(`Could not list ${type} devices for role "${roleKey}":`, err);
      return isUnreachable(err) || !this.localServer.isConnected() ? 'not_connected' : 'no_device';
    }
    if (current && devices.some((device) => device.deviceId === current)) return 'ok';
    if (devices.length === 0) {
      console.error(`No ${type} device for role "${roleKey}"`);
      return 'no_device';
    }
    if (this.dialog.isRoleFollowingDefault(roleKey)) {
      this.dialog.setRoleDefaultDevice(roleKey, (devices.find((device) => device.default) ?? devices[0]).deviceId);
    } else {
      this.dialog.setRoleAudioDeviceID(roleKey, devices[0].deviceId);
    }
    return 'ok';
  }

  /** Starts the role's recognition on its device and feeds its results to the transcript. */
  async startRecognitionSession(roleKey: string): Promise<boolean> {
    return (await this.startRole(roleKey)) === null;
  }

  /** As startRecognitionSession; null when it started, else why not. */
  async startRole(roleKey: string): Promise<RoleStartFailure | null> {
    try {
      if (!this.localServer.isConnected()) {
        console.error(`Cannot start recognition for role "${roleKey}": local service connection is ${this.localServer.getConnectionState()}`);
        return { kind: 'not_connected' };
      }
      const deviceId = this.dialog.getRoleAudioDeviceID(roleKey);
      const session = this.dialog.getSessionData();
      if (!deviceId || !session) {
        console.error(`Cannot start recognition for role "${roleKey}": ${deviceId ? 'no service session' : 'no device'}`);
        return { kind: deviceId ? 'no_service_session' : 'no_device' };
      }
      const reply = await this.localServer.recognitionStartSession(deviceId, this.customLlm.getCustomLlm().enabled, {
        token: session.iamToken,
        languages: ['ru-RU'],
        ...this.captureOptions(roleKey),
      });
      const sessionId = reply?.sessionId;
      if (typeof sessionId !== 'string' || sessionId.trim() === '') {
        console.error(`Recognition for role "${roleKey}" started without a session id`);
        return { kind: 'no_session_id' };
      }
      this.status.forget(roleKey);
      this.dialog.setRoleAudioSessionID(roleKey, sessionId);
      this.localServer.recognitionSubscribeSession(sessionId, (result) => this.quick.handleResult(roleKey, result));
      return null;
    } catch (err) {
      console.error(`Failed to start recognition for role "${roleKey}":`, err);
      return isUnreachable(err) ? { kind: 'not_connected' } : { kind: 'refused', error: err };
    }
  }

  /**
   * What the user reads when a role's recognition did not start. When the
   * on-device recognizer could not be made, the list of models tells whether
   * one is installed at all (and fills the start screen's model section).
   */
  async describeStartFailure(roleKey: string, failure: RoleStartFailure): Promise<string> {
    const role = this.dialog.getRoleName(roleKey);
    const cannotStart = `Не удалось запустить распознавание для роли «${role}»`;
    switch (failure.kind) {
      case 'not_connected':
        return LOCAL_SERVICE_UNREACHABLE;
      case 'no_device':
        return `Не выбрано устройство для роли «${role}»`;
      case 'no_service_session':
        return `${cannotStart}: сессия на сервере уже закрыта`;
      case 'no_session_id':
        return `${cannotStart}: локальная служба не вернула номер сессии`;
      case 'refused': {
        if (!isLocalRecognizerFailure(failure.error)) return `${cannotStart}: ${localServiceReason(failure.error)}`;
        const installed = await this.models.hasInstalledModel();
        const why = installed === false ? 'модель распознавания речи не установлена' : 'модель распознавания речи не загрузилась';
        return `Распознавание на этом компьютере не запустилось: ${why}`;
      }
    }
  }

  /** Stops the role's recognition; the stopped session's id, or undefined when it has none. Rejects when the stop fails. */
  async stopRecognitionSession(roleKey: string): Promise<string | undefined> {
    const sessionId = this.dialog.getRoleAudioSessionID(roleKey);
    if (!sessionId) return undefined;
    this.localServer.recognitionUnsubscribeAllForSession(sessionId);
    this.status.forget(roleKey);
    this.quick.forgetRole(roleKey);
    const reply = await this.localServer.recognitionStopSession(sessionId);
    return reply?.sessionId;
  }

  /** Starts, at once, every role whose device is not enabled; true when all started. */
  async startAllAudioSessionAgain(): Promise<boolean> {
    const stopped = this.roleKeys().filter((key) => !this.isRunning(key));
    const failures = await Promise.all(stopped.map((key) => this.startRole(key)));
    const first = failures.findIndex((failure) => failure !== null);
    if (first < 0) return true;
    await this.announceStartFailure(stopped[first], failures[first]!);
    return false;
  }

  /** Stops every role that has a session, one after the other; true unless a stop failed. */
  async stopAllRecognitionSessions(): Promise<boolean> {
    let ok = true;
    for (const key of this.roleKeys()) {
      if (!this.dialog.getRoleAudioSessionID(key)) continue;
      try {
        await this.stopRecognitionSession(key);
      } catch (err) {
        console.error(`Failed to stop recognition for role "${key}":`, err);
        ok = false;
      }
    }
    return ok;
  }

  /**
   * The role row's button: stops a running role or starts a stopped one, and
   * keeps `allDevicesEnabled` in step. True when the role changed state.
   */
  async toggleRoleDevice(roleKey: string): Promise<boolean> {
    const others = this.roleKeys().filter((key) => key !== roleKey);
    if (this.isRunning(roleKey)) {
      let stopped: string | undefined;
      try {
        stopped = await this.stopRecognitionSession(roleKey);
      } catch (err) {
        console.error(`Failed to stop recognition for role "${roleKey}":`, err);
        return false;
      }
      if (!stopped) return false;
      this.dialog.setRoleDeviceStatus(roleKey, false);
      if (others.every((key) => !this.isRunning(key))) this.dialog.setAllDevicesStatus(false);
      return true;
    }
    const failure = await this.startRole(roleKey);
    if (failure) {
      await this.announceStartFailure(roleKey, failure);
      return false;
    }
    this.dialog.setRoleDeviceStatus(roleKey, true);
    if (others.every((key) => this.isRunning(key))) this.dialog.setAllDevicesStatus(true);
    return true;
  }

  /** "Выключить все" / "Включить все" and the hotkey: true when every role changed state. */
  async toggleAllDevices(): Promise<boolean> {
    const turnOn = !this.dialog.isAllDevicesEnabled();
    const ok = turnOn ? await this.startAllAudioSessionAgain() : await this.stopAllRecognitionSessions();
    if (!ok) return false;
    for (const key of this.roleKeys()) this.dialog.setRoleDeviceStatus(key, turnOn);
    this.dialog.setAllDevicesStatus(turnOn);
    return true;
  }

  /** The recognition state of every role ends with the conversation. */
  resetStatus(): void {
    this.status.reset();
    this.quick.endConversation();
  }

  private async announceStartFailure(roleKey: string, failure: RoleStartFailure): Promise<void> {
    this.notifier.setErrorMessage(await this.describeStartFailure(roleKey, failure));
  }

  /** The role whose current session this is, if any. */
  private roleOfSession(sessionId: string): string | undefined {
    for (const [key, entry] of this.dialog.getTemplateRolesList()) {
      if (entry.audioSessionID === sessionId) return key;
    }
    return undefined;
  }

  private onHealth(event: RecognitionHealth): void {
    const { sessionId } = event;
    if (sessionId === undefined) {
      if (event.state === 'failed' && this.status.markUnattributedFailure(event.reason)) {
        this.notifier.setErrorMessage(`Ошибка распознавания речи: ${event.reason}`);
      }
      return;
    }
    const roleKey = this.roleOfSession(sessionId);
    // A report that comes late for a session the user has stopped says nothing about the role now.
    if (roleKey === undefined || this.dialog.isRoleDeviceEnabled(roleKey) === false) {
      console.warn(`Recognition health of session "${sessionId}", which no running role has:`, event);
      return;
    }
    const role = this.dialog.getRoleName(roleKey);
    if (event.state === 'failed') {
      if (this.status.markFailed(roleKey, event.reason)) this.notifier.setErrorMessage(`Распознавание «${role}»: ${event.reason}`);
    } else if (this.status.markWorking(roleKey)) {
      this.notifier.setSuccessMessage(`Распознавание «${role}» снова работает`);
    }
  }

  /**
   * How the role's sound is taken: with its level reported, following the
   * default when the role does, and for a microphone role (with the setting on
   * and the template's role not opting out) cleaned of what the loopback role
   * hears.
   */
  private captureOptions(roleKey: string): RecognitionOptions {
    const options: RecognitionOptions = { levels: true };
    if (this.dialog.isRoleFollowingDefault(roleKey)) options.followDefault = true;
    if (deviceTypeOf(roleKey) !== 'INPUT' || !this.settings.echoSuppression) return options;
    if (this.dialog.getCurrentTemplate()?.roles?.[roleKey]?.echoSuppression === false) return options;
    const loopback = this.dialog.getTemplateRolesList().get(LOOPBACK_ROLE_KEY);
    if (!loopback?.audioDeviceID) return options;
    options.echoReference = loopback.audioDeviceID;
    if (loopback.followDefault) options.echoReferenceFollowsDefault = true;
    return options;
  }

  private onLevel({ sessionId, level, quiet }: SessionLevel): void {
    const roleKey = this.roleOfSession(sessionId);
    if (roleKey === undefined || this.dialog.isRoleDeviceEnabled(roleKey) === false) return;
    this.status.setLevel(roleKey, level);
    if (quiet !== undefined) this.quick.noteQuiet(roleKey, quiet);
  }

  /** A role whose state is not yet known counts as running, as on screen. */
  private isRunning(roleKey: string): boolean {
    return this.dialog.isRoleDeviceEnabled(roleKey) !== false;
  }
}
