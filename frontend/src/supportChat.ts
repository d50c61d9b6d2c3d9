// The support chat: an outside chat widget (Jivo) that is told who the user
// is and opened by the page's own support button. It runs before the
// application script. A build without a widget loader or widget id (the stock
// build) loads nothing and leaves the support button inert.

interface JivoApi {
  setUserToken(token: string): void;
  setContactInfo(info: { name?: string; email?: string; phone?: string; description?: string }): void;
  setClientAttributes?(attributes: Record<string, string>): void;
  open(): void;
}

interface JivoWindow extends Window {
  jivo_api?: JivoApi;
  jivo_config?: { chat_mode?: string };
  jivo_onLoadCallback?: () => void;
  jivo_onOpen?: () => void;
  jivo_onClose?: () => void;
  bindCustomJivoBtn?: () => void;
  setJivoInfo?: () => void;
}

export interface SupportChatConfig {
  loader: string;
  widgetId: string;
}

const CUSTOM_WIDGET_ID = 'jivo_custom_widget';
const INFO_CHECK_MS = 500;
const BUTTON_CHECK_MS = 1000;

/**
 * Installs the page functions of the support chat on `win` and starts loading
 * the widget. Returns the way to take it out again (tests), or null, having
 * installed nothing, when the build has no widget.
 */
export function installSupportChat(config: SupportChatConfig, win: JivoWindow = window as JivoWindow): (() => void) | null {
  if (!config.loader || !config.widgetId) return null;
  const doc = win.document;
  let infoTimer: ReturnType<typeof setInterval> | undefined;
  let buttonTimer: ReturnType<typeof setTimeout> | undefined;

  function bindCustomJivoBtn(): void {
    if (buttonTimer !== undefined) clearTimeout(buttonTimer);
    buttonTimer = undefined;
    const button = doc.querySelector<HTMLElement>('[data-id="helpbtn"]');
    if (!button) {
      console.log('waiting jivo custom button');
      buttonTimer = setTimeout(bindCustomJivoBtn, BUTTON_CHECK_MS);
      return;
    }
    // The provisional element made when the widget loaded gives way to the button.
    const provisional = doc.getElementById(CUSTOM_WIDGET_ID);
    if (provisional && provisional !== button) provisional.remove();
    button.id = CUSTOM_WIDGET_ID;
    button.onclick = () => win.jivo_api?.open();
    // The button keeps its own classes (its look lives in them); the widget's
    // online marker is added beside them.
    if (win.jivo_config?.chat_mode === 'online') button.classList.add('jivo_online');
  }

  function setJivoInfo(): void {
    const stored = win.localStorage.getItem('kelvoranUserData');
    if (!stored) return;
    let user: { id?: unknown; name?: string; email?: string };
    try {
      user = JSON.parse(stored);
    } catch (err) {
      console.error('Error reading the user data for the support chat:', err);
      return;
    }
    const version = win.localStorage.getItem('kelvoranAppVersion') ?? '';
    // One wait at a time: a newer call takes over from an older one.
    if (infoTimer !== undefined) clearInterval(infoTimer);
    infoTimer = setInterval(() => {
      const api = win.jivo_api;
      if (!api) return;
      clearInterval(infoTimer);
      infoTimer = undefined;
      const id = String(user.id ?? '');
      const email = user.email ?? '';
      api.setUserToken(id);
      if (typeof api.setClientAttributes === 'function') {
        api.setContactInfo({ name: user.name, email });
        api.setClientAttributes({ Login: email, Identity: id, Version: version });
      } else {
        api.setContactInfo({
          name: user.name,
          email,
          description: `Login: ${email}  |   Identity: ${id}   |   Version: ${version}`,
        });
      }
      bindCustomJivoBtn();
      console.log('Jivo info set');
    }, INFO_CHECK_MS);
  }

  win.bindCustomJivoBtn = bindCustomJivoBtn;
  win.setJivoInfo = setJivoInfo;
  win.jivo_onLoadCallback = () => {
    try {
      if (!doc.getElementById(CUSTOM_WIDGET_ID)) {
        const element = doc.createElement('div');
        element.id = CUSTOM_WIDGET_ID;
        doc.body.appendChild(element);
      }
      bindCustomJivoBtn();
      setJivoInfo();
    } catch (err) {
      console.error('Error setting up the support chat:', err);
    }
  };
  win.jivo_onOpen = () => {
    const element = doc.getElementById(CUSTOM_WIDGET_ID);
    if (element) element.style.display = 'none';
  };
  win.jivo_onClose = () => {
    const element = doc.getElementById(CUSTOM_WIDGET_ID);
    if (element) element.style.display = '';
  };
  win.addEventListener('SetJivoInfo', setJivoInfo);

  // The widget's own launcher is hidden: the page's support button takes its place.
  const style = doc.createElement('style');
  style.textContent = '#jivo_chat_widget { display: none !important; }';
  doc.head.appendChild(style);
  const script = doc.createElement('script');
  script.async = true;
  script.src = `${config.loader}${encodeURIComponent(config.widgetId)}`;
  doc.head.appendChild(script);
  return () => {
    win.removeEventListener('SetJivoInfo', setJivoInfo);
    clearInterval(infoTimer);
    clearTimeout(buttonTimer);
  };
}

/** Binds the support widget to the support button, when the page has a widget. */
export function bindSupportButton(): void {
  const bind = (window as JivoWindow).bindCustomJivoBtn;
  if (typeof bind !== 'function') return;
  try {
    bind();
  } catch (err) {
    console.error('Error binding custom Jivo button:', err);
  }
}
