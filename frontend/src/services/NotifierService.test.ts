import { describe, expect, it } from 'vitest';
import { AppStore } from '../stores/AppStore';
import { NotifierService } from './NotifierService';

describe('NotifierService', () => {
  it.each([
    ['setUserDataFetchError', [], 'error', 'Ошибка при загрузке данных. Пожалуйста, авторизируйтесь. '],
    ['setErrorMessage', ['текст'], 'error', 'текст'],
    ['setRefreshTokenError', [], 'error', 'Сессия истекла. Пожалуйста, авторизуйтесь снова.'],
    ['setPaymentSuccess', [], 'success', 'Баланс успешно пополнен'],
    ['setPaymentError', [], 'error', 'Произошла ошибка при пополнении баланса'],
    ['setBalanceError', [], 'error', 'Недостаточно средств. Пожалуйста, пополните баланс.'],
    ['setSuccessMessage', ['Готово'], 'success', 'Готово'],
    ['setLLMError', [], 'error', 'Ошибка при получении ответа от LLM. Пожалуйста, попробуйте снова.'],
    ['setLLMError', ['своя ошибка'], 'error', 'своя ошибка'],
  ] as const)('%s(%j) shows a %s notice', (method, args, severity, msg) => {
    const store = new AppStore();
    store.setInformer({ show: false, severity: 'success', title: 'Старый', msg: 'old' });
    const notifier = new NotifierService(store);
    (notifier[method] as (...a: string[]) => void)(...args);
    expect(store.informer).toEqual({ show: true, severity, msg });
  });
});
