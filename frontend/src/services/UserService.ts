import { inject, injectable } from 'inversify';
import { runInAction } from 'mobx';
import { BrowserOpenURL } from '../native';
import { TYPES } from '../di/types';
import type { AppStore, UserData } from '../stores/AppStore';
import type { AuthService } from './AuthService';
import type { EventService } from './EventService';
import type { FetcherService } from './FetcherService';
import type { NotifierService } from './NotifierService';
import type { SettingsService } from './SettingsService';
import { STORAGE_KEYS } from './storageKeys';
import type { StorageService } from './StorageService';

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

  /** Opens the payment page in the system browser. */
  async goToBalancePayment(): Promise<void> {
    const token = await this.storage.getAccessToken();
    await BrowserOpenURL(`${this.settings.apiServer}/payment?callback=${this.settings.paymentCallback}&access_token=${token}`);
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

  async logoutUser(): Promise<void> {
    await this.storage.clear();
  }
}
