// Keys of the page's key-value storage. Only the token key lives in the
// native settings; the rest are local storage.
export const STORAGE_KEYS = {
  accessTokenObject: 'kelvoranAccessTokenObject',
  accessTokenExpiringTime: 'kelvoranAccessTokenExpiringTime',
  userData: 'kelvoranUserData',
  appVersion: 'kelvoranAppVersion',
  appSettings: 'appSettings',
  hotkeys: 'hotkeys',
  selectedTemplate: 'selectedTemplate',
  lastKnownDomain: 'lastKnownDomain',
  currentDomain: 'currentDomain',
  domainChangeHandled: 'domainChangeHandled',
} as const;

export const TOKEN_KEY = STORAGE_KEYS.accessTokenObject;
