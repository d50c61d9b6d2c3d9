import { isRecord } from '../values';

// Rejections of the local service's client, told in the user's words.

export const LOCAL_SERVICE_UNREACHABLE = 'Нет связи с локальной службой Kelvoran — перезапустите программу';

/** The client could not reach the service at all (no connection, or the send failed). */
export function isUnreachable(error: unknown): boolean {
  return isRecord(error) && (error.message === 'connection_error' || error.message === 'send_error');
}

/**
 * Why a request failed, as the user reads it: the service's own description
 * (which the native side writes in Russian), or the client's failure in Russian.
 */
export function localServiceReason(error: unknown): string {
  if (isUnreachable(error)) return LOCAL_SERVICE_UNREACHABLE;
  if (isRecord(error)) {
    if (error.message === 'request timeout') return 'локальная служба не ответила вовремя';
    if (typeof error.description === 'string' && error.description.trim() !== '') return error.description;
    if (typeof error.message === 'string' && error.message.trim() !== '') return error.message;
  }
  if (error instanceof Error && error.message) return error.message;
  return 'неизвестная ошибка';
}
