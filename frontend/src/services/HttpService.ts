import { inject, injectable } from 'inversify';
import { AppInfo } from '../native';
import { TYPES } from '../di/types';
import type { AppStore } from '../stores/AppStore';
import type { AuthService } from './AuthService';
import type { SettingsService } from './SettingsService';

/** How long a request may take before it fails. */
export const REQUEST_TIMEOUT = 30000;

/** A request that failed: with the reply's status and parsed body when there was a reply. */
export class HttpError extends Error {
  constructor(
    message: string,
    readonly status?: number,
    readonly body?: unknown,
  ) {
    super(message);
    this.name = 'HttpError';
  }
}

function getStatusText(status: number): string {
  if (status === 401) return 'Unauthorized: Please log in again.';
  if (status === 403) return 'Forbidden: You do not have permission to access this resource.';
  if (status === 404) return 'Not Found: The requested resource does not exist.';
  if (status >= 500) return 'Server Error: Something went wrong on the server.';
  return `Unexpected status code: ${status}`;
}

/** The HTTP client of the service's API: bearer token, app version, 30 s per request. */
@injectable()
export class HttpService {
  private readonly base: string;
  private version: string | null = null;
  private versionLookup: Promise<string | null> | null = null;

  constructor(
    @inject(TYPES.SettingsService) settings: SettingsService,
    @inject(TYPES.AuthService) private readonly auth: AuthService,
    @inject(TYPES.AppStore) private readonly appStore: AppStore,
  ) {
    this.base = `${settings.apiServer}/api/v1`;
    this.resolveVersion().catch((err) => console.error('Error preloading app version:', err));
  }

  get<T = unknown>(path: string, options?: Record<string, string>): Promise<T> {
    return this.request<T>('GET', path, undefined, options);
  }
  post<T = unknown>(path: string, body: unknown, options?: Record<string, string>, contentType?: string): Promise<T> {
    return this.request<T>('POST', path, body, options, contentType);
  }
  put<T = unknown>(path: string, body: unknown, options?: Record<string, string>): Promise<T> {
    return this.request<T>('PUT', path, body, options);
  }
  patch<T = unknown>(path: string, body?: unknown, options?: Record<string, string>): Promise<T> {
    return this.request<T>('PATCH', path, body, options);
  }
  delete<T = unknown>(path: string, options?: Record<string, string>): Promise<T> {
    return this.request<T>('DELETE', path, undefined, options);
  }

  /** The version header's value: known, from the store, or one shared native lookup. */
  private async resolveVersion(): Promise<string | null> {
    if (this.version) return this.version;
    if (this.appStore.appVersion) {
      this.version = this.appStore.appVersion;
      return this.version;
    }
    if (!this.versionLookup) {
      this.versionLookup = AppInfo.AppVersionInfo()
        .then((info) => {
          this.version = info?.Version || null;
          if (this.version && !this.appStore.appVersion) this.appStore.setAppVersion(this.version);
          return this.version;
        })
        .catch((err) => {
          console.error('Error fetching app version:', err);
          return null;
        })
        .finally(() => {
          this.versionLookup = null;
        });
    }
    return this.versionLookup;
  }

  private async request<T>(
    method: string,
    path: string,
    body: unknown,
    options: Record<string, string> = {},
    contentType?: string,
  ): Promise<T> {
    const headers: Record<string, string> = { ...options };
    if (this.auth.accessToken) headers.Authorization = `Bearer ${this.auth.accessToken}`;
    const version = await this.resolveVersion();
    if (version) headers['X-App-Version'] = version;
    let payload: BodyInit | undefined;
    if (body !== undefined) {
      headers['Content-Type'] = contentType ?? 'application/json';
      payload = contentType && contentType !== 'application/json' ? (body as BodyInit) : JSON.stringify(body);
    }
    const url = `${this.base}/${path.replace(/^\/+/, '')}`;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT);
    let reply: Response;
    try {
      reply = await fetch(url, { method, headers, body: payload, signal: abort.signal });
    } catch (err) {
      throw new HttpError(abort.signal.aborted ? `No reply within ${REQUEST_TIMEOUT / 1000} s: ${method} ${path}` : `No reply: ${method} ${path}: ${String(err)}`);
    } finally {
      clearTimeout(timer);
    }
    const text = await reply.text();
    let parsed: unknown = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      parsed = text;
    }
    if (reply.status < 200 || reply.status > 299) {
      const message = method === 'GET' ? getStatusText(reply.status) : `Request failed with status ${reply.status}`;
      throw new HttpError(message, reply.status, parsed);
    }
    return parsed as T;
  }
}
