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
  /** `title`, when given, says what the lack of funds stopped. */
  setBalanceError(title?: string): void {
    this.show('error', 'Недостаточно средств. Пожалуйста, пополните баланс.', title);
  }
  setSuccessMessage(text: string): void {
    this.show('success', text);
  }
  setLLMError(text?: string): void {
    this.show('error', text ?? 'Ошибка при получении ответа от LLM. Пожалуйста, попробуйте снова.');
  }

  private show(severity: 'error' | 'success', msg: string, title?: string): void {
    this.appStore.setInformer(title === undefined ? { show: true, severity, msg } : { show: true, severity, title, msg });
  }
}
