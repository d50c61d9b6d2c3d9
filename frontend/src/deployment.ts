// Deployment settings of this build of the page, put in by the build (see
// vite.config.ts), never written in the source. The stock build targets the
// self-hosted service on loopback.
declare const __KELVORAN_DEPLOYMENT__: {
  baseDomain: string;
  scheme: string;
  clientSecret: string;
  supportWidgetLoader: string;
  supportWidgetId: string;
};

export const deployment = {
  /** The base domain the page starts with, and writes as the default. */
  baseDomain: __KELVORAN_DEPLOYMENT__.baseDomain,
  /** The scheme of the service's hosts. */
  scheme: __KELVORAN_DEPLOYMENT__.scheme,
  /** The OAuth client secret, the same value the native layer uses. */
  clientSecret: __KELVORAN_DEPLOYMENT__.clientSecret,
  /** The support chat's widget loader address and the account's widget id; empty: no support chat. */
  supportWidgetLoader: __KELVORAN_DEPLOYMENT__.supportWidgetLoader,
  supportWidgetId: __KELVORAN_DEPLOYMENT__.supportWidgetId,
} as const;
