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
  customLlmBaseUrl: 'customLlmBaseUrl',
  customLlmApiPath: 'customLlmApiPath',
  customLlmModelId: 'customLlmModelId',
  customLlmTemperature: 'customLlmTemperature',
  customLlmEnabled: 'customLlmEnabled',
  /** Where older builds kept the API key in plain form; moved to the secret store when found. */
  customLlmApiKey: 'customLlmApiKey',
  mcpApprovals: 'mcpApprovals',
} as const;

export const TOKEN_KEY = STORAGE_KEYS.accessTokenObject;
