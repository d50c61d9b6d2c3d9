// The JSON code editor of the "MCP Серверы" section. Loaded on demand: this
// module pulls in Monaco, bundled with the page (never fetched from a CDN),
// with only the JSON language and the editing features the section uses.

import Editor, { loader } from '@monaco-editor/react';
import * as monaco from 'monaco-editor/editor';
import 'monaco-editor/languages/features/json/register';
import 'monaco-editor/features/format/register';
import 'monaco-editor/features/hover/register';
import 'monaco-editor/features/bracketMatching/register';
import EditorWorker from 'monaco-editor/editor/editor.worker?worker';
import JsonWorker from 'monaco-editor/languages/features/json/json.worker?worker';
import Box from '@mui/material/Box';
import CircularProgress from '@mui/material/CircularProgress';

self.MonacoEnvironment = {
  getWorker: (_workerId: string, label: string) => (label === 'json' ? new JsonWorker() : new EditorWorker()),
};
loader.config({ monaco });

export interface McpJsonEditorProps {
  height: number;
  value: string;
  onChange: (text: string) => void;
}

const options = {
  lineNumbers: 'on',
  tabSize: 4,
  insertSpaces: true,
  detectIndentation: false,
  minimap: { enabled: false },
  formatOnPaste: true,
  formatOnType: true,
  automaticLayout: true,
  scrollBeyondLastLine: false,
  fontSize: 13,
} as const;

export default function McpJsonEditor({ height, value, onChange }: McpJsonEditorProps) {
  return (
    <Editor
      height={height}
      defaultLanguage="json"
      theme="vs-dark"
      value={value}
      onChange={(text) => onChange(text ?? '')}
      options={options}
      loading={
        <Box sx={{ display: 'flex', alignItems: 'center', justifyContent: 'center', height }}>
          <CircularProgress size={28} />
        </Box>
      }
    />
  );
}
