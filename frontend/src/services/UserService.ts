import { inject, injectable } from 'inversify';
import { runInAction } from 'mobx';
import { BrowserOpenURL } from '../native';
import { TYPES } from '../di/types';
import type { AppStore, UserData } from '../stores/AppStore';
import { API_KEY_SECRET } from '../stores/CustomLlmStore';
import type { AuthService } from './AuthService';
import type { EventService } from './EventService';
import type { FetcherService } from './FetcherService';
import type { HttpService } from './HttpService';
import type { NotifierService } from './NotifierService';
import type { SecretService } from './SecretService';
import type { SettingsService } from './SettingsService';
import { STORAGE_KEYS } from './storageKeys';
import type { StorageService } from './StorageService';

/** Shown when the payment page cannot be opened (no ticket from the service). */
export const PAYMENT_PAGE_FAILED = 'Не удалось открыть страницу оплаты. Попробуйте ещё раз.';

interface PaymentTicket {
  ticket?: unknown;
  expiresIn?: unknown;
}

/** The signed-in user's record, balance top-ups and sign-out. */
@injectable()
export class UserService {
  constructor(
    @inject(TYPES.FetcherService) private readonly fetcher: FetcherService,
    @inject(TYPES.AuthService) private readonly auth: AuthService,
    @inject(TYPES.StorageService) private readonly storage: StorageService,
    @inject(TYPES.SettingsService) private readonly settings: SettingsService,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
    @inject(TYPES.AppStore) private readonly appStore: AppStore,
    @inject(TYPES.EventService) events: EventService,
    @inject(TYPES.HttpService) private readonly http: HttpService,
    @inject(TYPES.SecretService) private readonly secrets: SecretService,
  ) {
    this.handlePaymentEvent = this.handlePaymentEvent.bind(this);
    events.on('OnPayment', () => void this.handlePaymentEvent());
  }

  async loadUserData(): Promise<UserData | undefined> {
    try {
      const record = await this.fetcher.fetchUserData();
      await this.storage.set(STORAGE_KEYS.userData, JSON.stringify(record));
      window.dispatchEvent(new Event('SetJivoInfo'));
      runInAction(() => {
        this.auth.isAuthenticated = true;
      });
      return record;
    } catch (err) {
      this.notifier.setUserDataFetchError();
      runInAction(() => {
        this.auth.isAuthenticated = false;
      });
      console.error(err);
      return undefined;
    }
  }

  /** The profile shown on the main screen: loading flag raised, the record loaded and shown, the flag lowered once it is there. */
  async loadProfile(): Promise<void> {
    this.appStore.setIsLoadingUserProfile(true);
    const record = await this.loadUserData();
    if (!record) return;
    this.appStore.setUserData(record);
    this.appStore.setIsLoadingUserProfile(false);
  }

  /**
   * Opens the payment page in the system browser. The address carries a
   * ticket the service makes for it (good for minutes and one use), never the
   * access token: what a browser opens lands in its history.
   */
  async goToBalancePayment(): Promise<void> {
    let ticket: string;
    try {
      const reply = await this.http.post<PaymentTicket | null>('payment/ticket', {});
      if (typeof reply?.ticket !== 'string' || reply.ticket === '') throw new Error('the service answered no payment ticket');
      ticket = reply.ticket;
    } catch (err) {
      console.error('Error getting a payment ticket:', err);
      this.notifier.setErrorMessage(PAYMENT_PAGE_FAILED);
      return;
    }
    await BrowserOpenURL(`${this.settings.apiServer}/payment?callback=${this.settings.paymentCallback}&ticket=${encodeURIComponent(ticket)}`);
  }

  /** After the payment page: the new balance, or an error notice. */
  async handlePaymentEvent(): Promise<void> {
    const previous = this.appStore.userData?.balance;
    try {
      const record = await this.fetcher.fetchUserData();
      if (!record || typeof previous !== 'number') {
        this.notifier.setPaymentError();
      } else if (record.balance > previous) {
        this.notifier.setPaymentSuccess();
        this.appStore.updateUserBalance(record.balance);
      } else {
        this.notifier.setPaymentError();
      }
    } catch {
      this.notifier.setPaymentError();
    }
  }

  /**
   * Sign-out: the sign-in is revoked at the service, the token and the page's
   * storage go, and with them the own model endpoint's key in the secret
   * store, which the next user of this computer must not inherit.
   */
  async logoutUser(): Promise<void> {
    await this.auth.revokeSignIn();
    try {
      await this.secrets.clear(API_KEY_SECRET);
    } catch (err) {
      console.error('Error clearing the API key from the secret store:', err);
    }
    await this.storage.clear();
  }
}
