import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import type { AppStore } from '../stores/AppStore';

/** Short notices in the informer banner: each call replaces the shown one. */
@injectable()
export class NotifierService {
  constructor(@inject(TYPES.AppStore) private readonly appStore: AppStore) {}

  /** The user's record could not be loaded. */
  setUserDataFetchError(): void {
    this.show('error', 'Ошибка при загрузке данных. Пожалуйста, авторизируйтесь. ');
  }
  /** Any other failure, in the caller's words (a save, an export, a form to complete). */
  setErrorMessage(text: string): void {
    this.show('error', text);
  }
  setRefreshTokenError(): void {
    this.show('error', 'Сессия истекла. Пожалуйста, авторизуйтесь снова.');
  }
  setPaymentSuccess(): void {
    this.show('success', 'Баланс успешно пополнен');
  }
  setPaymentError(): void {
    this.show('error', 'Произошла ошибка при пополнении баланса');
  }
  setBalanceError(): void {
    this.show('error', 'Недостаточно средств. Пожалуйста, пополните баланс.');
  }
  setSuccessMessage(text: string): void {
    this.show('success', text);
  }
  setLLMError(text?: string): void {
    this.show('error', text ?? 'Ошибка при получении ответа от LLM. Пожалуйста, попробуйте снова.');
  }

  private show(severity: 'error' | 'success', msg: string): void {
    this.appStore.setInformer({ show: true, severity, msg });
  }
}
