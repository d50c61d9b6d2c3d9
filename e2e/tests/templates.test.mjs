import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { eventually } from '../lib/eventually.mjs';
import { api } from '../lib/service.mjs';
import { conversationRig, endConversation, openStartScreen, startConversation } from '../lib/conversation.mjs';

test('templates, fields, hotkeys and answers: the editor, the catalogue search, a field in what is sent, a recorded hotkey, the transcript hotkey, export, the divider and the font', async () => {
  const rig = await conversationRig();
  const { page, service, home } = rig;
  try {
    // A template whose prompt text carries a field.
    const withField = await api(service, 'POST', `/user/${rig.user.id}/script`, rig.token, {
      code: 'field', title: 'С полем', description: '', system: 'Ты помощник.', template: 'Должность: {position}\n{message}',
      roles: { microphone: { type: 'microphone', name: 'Я' } },
      fields: { position: { fieldKey: 'position', title: 'Должность', type: 'text', displayType: 'basic', defaultValue: null } },
      publicity: true,
    });
    assert.equal(withField.status, 201);

    // Create, edit and delete an own template through the editor; the lists follow.
    await page.getByRole('button', { name: 'Редактор шаблонов' }).click();
    const editor = page.getByTestId('template-editor');
    await editor.getByPlaceholder('Введите заголовок сценария').fill('Мой разбор & план');
    await editor.getByPlaceholder('Введите описание сценария').fill('Проверка редактора');
    await editor.getByPlaceholder('Введите системный промт').fill('Ты внимательный помощник.');
    await editor.getByRole('button', { name: 'Создать сценарий' }).click();
    const own = page.getByTestId('panel-templateManager');
    await own.getByText('Мой разбор & план').waitFor();
    const list = await api(service, 'GET', `/user/${rig.user.id}/script`, rig.token);
    const made = list.body.templates.find((t) => t.title === 'Мой разбор & план');
    assert.equal(made.template, '{message}');
    assert.equal(made.system, 'Ты внимательный помощник.');

    await own.getByText('Мой разбор & план').click();
    await editor.getByPlaceholder('Введите описание сценария').fill('Изменённое описание');
    await editor.getByRole('button', { name: 'Сохранить изменения' }).click();
    await eventually(async () => {
      const again = await api(service, 'GET', `/script/${made.id}`, rig.token);
      return again.body?.description === 'Изменённое описание';
    }, { what: 'the change saved' });

    // "Мои" and a search with "&" and spaces find it, and only it.
    await openStartScreen(page);
    const catalogue = page.getByTestId('panel-templates');
    await catalogue.getByRole('switch', { name: 'Мои' }).check();
    await catalogue.getByRole('button', { name: 'Поиск', exact: true }).click();
    await catalogue.getByPlaceholder('Поиск шаблонов...').fill('разбор & пл');
    await catalogue.getByText('Мой разбор & план').waitFor();
    assert.equal(await catalogue.getByText('С полем').count(), 0);
    await catalogue.getByPlaceholder('Поиск шаблонов...').fill('разбор & нет');
    await catalogue.getByText('Шаблоны не найдены').waitFor();
    await catalogue.getByRole('button', { name: 'Поиск', exact: true }).click();
    await catalogue.getByRole('switch', { name: 'Мои' }).uncheck();

    await page.getByRole('button', { name: 'Редактор шаблонов' }).click();
    await own.getByRole('button', { name: 'Удалить «Мой разбор & план»' }).click();
    const confirm = page.getByRole('dialog');
    await confirm.getByText('Вы уверены, что хотите удалить этот шаблон?').waitFor();
    await confirm.getByRole('button', { name: 'Удалить' }).click();
    await own.getByText('Мой разбор & план').waitFor({ state: 'detached' });
    await own.getByText('С полем').waitFor();

    // A hotkey recorded in the settings is stored and handed to the program.
    await page.getByRole('button', { name: 'Настройки' }).click();
    const settings = page.getByTestId('panel-settings');
    await settings.getByRole('button', { name: 'Изменить горячую клавишу' }).first().click();
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    await page.keyboard.press('K');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    await eventually(() => {
      const stored = JSON.parse(fs.readFileSync(path.join(home, '.kelvoran', 'settings.json'), 'utf8')).hotkeys;
      return stored?.find((h) => h.id === 'send_message')?.keys?.join('+') === 'Ctrl+Alt+K';
    }, { what: () => fs.readFileSync(path.join(home, '.kelvoran', 'settings.json'), 'utf8') });

    // The font slider sets the answers' size.
    const slider = settings.getByRole('slider').first();
    await slider.focus();
    for (let i = 0; i < 4; ++i) await page.keyboard.press('ArrowRight');
    await settings.getByText('20px').waitFor();

    // A field's value reaches what is sent (the built-in model quotes the user message).
    await openStartScreen(page);
    await page.getByTestId('panel-templates').getByText('С полем', { exact: true }).click();
    await page.getByLabel('Должность').fill('инженер-испытатель');
    await startConversation(page);
    await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });

    // Ctrl+Shift+Delete clears the transcript only when it has something.
    await page.getByPlaceholder('Введите сообщение...').fill('Вопрос про $E=mc^2$ и [ссылку](https://example.org)');
    await page.getByTestId('conversation-screen').click({ position: { x: 400, y: 300 } });
    await page.keyboard.press('Control+Shift+Delete');
    assert.equal(await page.getByPlaceholder('Введите сообщение...').inputValue(), '');
    await page.getByPlaceholder('Введите сообщение...').fill('Расскажите про [ссылку](https://example.org)');
    await page.getByRole('button', { name: 'Отправить' }).click();
    const answer = page.getByTestId('answer').first();
    await answer.locator('.katex').first().waitFor({ timeout: 20000 });
    assert.equal(await answer.evaluate((el) => getComputedStyle(el).fontSize), '20px');
    await answer.getByText(/Должность: инженер-испытатель/).waitFor();
    // A link in the answer goes nowhere.
    const hrefs = await answer.locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
    assert.ok(hrefs.length > 0 && hrefs.every((h) => h === '#'), JSON.stringify(hrefs));

    // "Экспорт" gives a Markdown file with the phrase sent and the answer.
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Экспорт' }).click()]);
    assert.match(download.suggestedFilename(), /^С полем \d{4}-\d{2}-\d{2} \d{2}-\d{2}\.md$/);
    const exported = fs.readFileSync(await download.path(), 'utf8');
    assert.match(exported, /^# С полем\n/);
    assert.match(exported, /\*\*Я:\*\* Расскажите про \[ссылку\]\(https:\/\/example\.org\)/);
    assert.match(exported, /### Ответ ассистента\n\n[\s\S]*Должность: инженер-испытатель[\s\S]*\$E=mc\^2\$/);

    // The divider stops at 10 %.
    const divider = page.getByTestId('divider');
    const box = await divider.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, 0, { steps: 5 });
    await page.mouse.up();
    const share = await page.evaluate(() => {
      const answers = document.querySelector('[data-testid="answers"]').getBoundingClientRect().height;
      const body = document.querySelector('[data-testid="answers"]').parentElement.getBoundingClientRect().height;
      return answers / body;
    });
    assert.ok(share > 0.08 && share < 0.12, `answers pane at ${share}`);
    await endConversation(page);
  } finally {
    await rig.cleanup();
  }
});

test('"Мои" without a search lists each own template once and a selection lights one row; no address the page opens holds the access token', async () => {
  const rig = await conversationRig();
  const { page, service } = rig;
  try {
    // Own templates as the editor makes them: no code of their own.
    const titles = ['Мой первый', 'Мой второй', 'Мой третий'];
    for (const title of titles) {
      const made = await api(service, 'POST', `/user/${rig.user.id}/script`, rig.token, {
        code: '', title, description: '', system: 'Ты помощник.', template: '{message}',
        roles: { microphone: { type: 'microphone', name: 'Я' } }, publicity: false,
      });
      assert.equal(made.status, 201);
    }
    await page.reload();
    await openStartScreen(page);
    const catalogue = page.getByTestId('panel-templates');
    await catalogue.getByRole('switch', { name: 'Мои' }).check();
    // Once the service's own list is in, the rows are the own templates, each once.
    const rows = catalogue.locator('.MuiListItemButton-root');
    let shown = [];
    await eventually(async () => {
      shown = (await rows.allInnerTexts()).map((t) => t.trim());
      return JSON.stringify([...shown].sort()) === JSON.stringify([...titles].sort());
    }, { what: () => `the rows ${JSON.stringify(shown)}` });

    await catalogue.getByText(titles[1], { exact: true }).click();
    const selected = catalogue.locator('.Mui-selected');
    let lit = [];
    await eventually(async () => {
      lit = (await selected.allInnerTexts()).map((t) => t.trim());
      return lit.length === 1 && lit[0] === titles[1];
    }, { what: () => `the rows lit: ${JSON.stringify(lit)}` });

    // "Пополнить" opens the payment page in the system browser.
    const seen = rig.recorder.opened().length;
    await page.getByRole('button', { name: 'Профиль' }).click();
    await page.getByTestId('panel-profile').getByRole('button', { name: 'Пополнить' }).click();
    await rig.recorder.next(`${service.api}/payment?`, seen);

    const token = JSON.parse(fs.readFileSync(path.join(rig.home, '.kelvoran', 'settings.json'), 'utf8')).token.access_token;
    const opened = [...rig.recorder.opened(), ...rig.requested];
    assert.ok(opened.length > 3, JSON.stringify(opened));
    for (const secret of new Set([rig.token, token])) {
      const holding = opened.filter((address) => address.includes(secret) || address.includes(encodeURIComponent(secret)));
      assert.deepEqual(holding, [], 'addresses holding the access token');
    }
  } finally {
    await rig.cleanup();
  }
});
