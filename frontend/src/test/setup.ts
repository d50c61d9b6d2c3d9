import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { installFakeNative } from './fakeNative';

// No test may reach for a real socket: every test starts with a silent fake
// native side; tests that need to answer calls install their own.
beforeEach(() => {
  installFakeNative();
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  cleanup();
});
