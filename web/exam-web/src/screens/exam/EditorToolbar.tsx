// The answer editor's toolbar. In normal layout every control stands in its group; while a split
// screen is open four drop-down groups (text, paragraph, rich, misc) hold them instead.

import { memo, useRef, useState, type ReactNode } from 'react';
import {
  Box,
  Button,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  IconButton,
  Menu,
  MenuItem,
  Tooltip,
} from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useEditorState, type Editor } from '@tiptap/react';
import { redoDepth, undoDepth } from '@tiptap/pm/history';
import { insertFormula } from './mathField';

const FONT_FAMILIES = ['Arial', 'Georgia', 'Tahoma', 'Times New Roman', 'Verdana'];
const FONT_SIZES = [10, 11, 12, 14, 16, 18, 24, 32];
const LINE_HEIGHTS: [string, string | null][] = [
  ['default', null],
  ['single', '1'],
  ['1.15', '1.15'],
  ['1.5', '1.5'],
  ['double', '2'],
];
const COLOURS = [
  '#000000',
  '#B8255F',
  '#DB4035',
  '#FF9933',
  '#FAD000',
  '#7ECC49',
  '#299438',
  '#14AAF5',
  '#884DFF',
  '#ffffff',
];
const SPECIAL_CHARACTERS = [
  '€',
  '£',
  '¥',
  '©',
  '®',
  '°',
  '±',
  '×',
  '÷',
  '≤',
  '≥',
  '≠',
  '≈',
  '∞',
  'π',
  'Σ',
  '√',
  'α',
  'β',
  'γ',
  'δ',
  'θ',
  'λ',
  'μ',
  '→',
  '←',
  '½',
  '¼',
  '¾',
];

type Group = 'text' | 'paragraph' | 'rich' | 'misc';

interface Item {
  key: string;
  group: Group;
  // Where the control stands in the normal layout.
  side?: 'right';
  render: () => ReactNode;
}

function Choice({ label, options, onPick }: { label: string; options: [string, () => void][]; onPick?: () => void }) {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  return (
    <>
      <Button size="small" aria-label={label} onClick={(event) => setAnchor(event.currentTarget)}>
        {label} ▾
      </Button>
      <Menu anchorEl={anchor} open={anchor !== null} onClose={() => setAnchor(null)}>
        {options.map(([text, pick]) => (
          <MenuItem
            key={text}
            onClick={() => {
              setAnchor(null);
              pick();
              onPick?.();
            }}
          >
            {text}
          </MenuItem>
        ))}
      </Menu>
    </>
  );
}

// A toolbar button whose tooltip closes when it is pressed and stays closed until the pointer
// leaves the button: what it opens (the equation editor's field and keyboard) moves the page
// under the resting pointer, and WebKit then sends a pointer over again but no pointer leave.
function ToolButton(props: {
  label: string;
  run: () => void;
  pressed?: boolean;
  disabled?: boolean;
  children: ReactNode;
}) {
  const [tip, setTip] = useState(false);
  const quiet = useRef(false);
  return (
    <Tooltip title={props.label} open={tip} onOpen={() => setTip(!quiet.current)} onClose={() => setTip(false)}>
      <span onMouseLeave={() => (quiet.current = false)}>
        <IconButton
          size="small"
          aria-label={props.label}
          aria-pressed={props.pressed}
          disabled={props.disabled}
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => {
            quiet.current = true;
            setTip(false);
            props.run();
          }}
          sx={{ borderRadius: 1, fontSize: 14, minWidth: 32, bgcolor: props.pressed ? 'action.selected' : undefined }}
        >
          {props.children}
        </IconButton>
      </span>
    </Tooltip>
  );
}

export interface EditorToolbarProps {
  editor: Editor;
  compact: boolean;
  fullscreen: boolean;
  onFullscreen: () => void;
  onCreateDrawing: () => void;
}

// Rendered again only when its props change or its editor state does (marks, undo and redo).
export const EditorToolbar = memo(function EditorToolbar({
  editor,
  compact,
  fullscreen,
  onFullscreen,
  onCreateDrawing,
}: EditorToolbarProps) {
  const { t } = useTranslation();
  const [help, setHelp] = useState(false);
  const active = useEditorState({
    editor,
    selector: ({ editor: e }) => ({
      bold: e.isActive('bold'),
      italic: e.isActive('italic'),
      underline: e.isActive('underline'),
      subscript: e.isActive('subscript'),
      superscript: e.isActive('superscript'),
      // The history's depths, read straight from the state: a dry run of the commands would build
      // the editor's whole command chain twice on every key.
      canUndo: undoDepth(e.state) > 0,
      canRedo: redoDepth(e.state) > 0,
    }),
  });
  const chain = () => editor.chain().focus();
  const button = (
    key: string,
    label: string,
    content: ReactNode,
    run: () => void,
    pressed?: boolean,
    disabled?: boolean,
  ) => (
    <ToolButton key={key} label={label} run={run} pressed={pressed} disabled={disabled}>
      {content}
    </ToolButton>
  );
  const e = 'exam.editor.';
  const items: Item[] = [
    {
      key: 'fontFamily',
      group: 'text',
      render: () => (
        <Choice
          key="fontFamily"
          label={t(`${e}fontFamily`)}
          options={FONT_FAMILIES.map((font) => [font, () => chain().setFontFamily(font).run()])}
        />
      ),
    },
    {
      key: 'fontSize',
      group: 'text',
      render: () => (
        <Choice
          key="fontSize"
          label={t(`${e}fontSize`)}
          options={FONT_SIZES.map((size) => [String(size), () => chain().setFontSize(`${size}px`).run()])}
        />
      ),
    },
    {
      key: 'bold',
      group: 'text',
      render: () => button('bold', t(`${e}bold`), <b>B</b>, () => chain().toggleBold().run(), active.bold),
    },
    {
      key: 'italic',
      group: 'text',
      render: () => button('italic', t(`${e}italic`), <i>I</i>, () => chain().toggleItalic().run(), active.italic),
    },
    {
      key: 'underline',
      group: 'text',
      render: () =>
        button('underline', t(`${e}underline`), <u>U</u>, () => chain().toggleUnderline().run(), active.underline),
    },
    {
      key: 'paragraphFormat',
      group: 'paragraph',
      render: () => (
        <Choice
          key="paragraphFormat"
          label={t(`${e}paragraphFormat`)}
          options={[
            [t(`${e}normal`), () => chain().setParagraph().run()],
            [t(`${e}heading1`), () => chain().setHeading({ level: 1 }).run()],
            [t(`${e}heading2`), () => chain().setHeading({ level: 2 }).run()],
            [t(`${e}heading3`), () => chain().setHeading({ level: 3 }).run()],
            [t(`${e}code`), () => chain().setCodeBlock().run()],
          ]}
        />
      ),
    },
    {
      key: 'align',
      group: 'paragraph',
      render: () => (
        <Choice
          key="align"
          label={t(`${e}align`)}
          options={(['left', 'center', 'right', 'justify'] as const).map((side) => [
            t(`${e}align${side[0].toUpperCase()}${side.slice(1)}`),
            () => chain().setTextAlign(side).run(),
          ])}
        />
      ),
    },
    {
      key: 'lineHeight',
      group: 'paragraph',
      render: () => (
        <Choice
          key="lineHeight"
          label={t(`${e}lineHeight`)}
          options={LINE_HEIGHTS.map(([name, value]) => [
            Number.isNaN(Number(name)) ? t(`${e}${name}`) : name,
            () => (value ? chain().setLineHeight(value).run() : chain().unsetLineHeight().run()),
          ])}
        />
      ),
    },
    {
      key: 'clear',
      group: 'text',
      render: () => button('clear', t(`${e}clearFormatting`), 'Tx', () => chain().unsetAllMarks().clearNodes().run()),
    },
    {
      key: 'hr',
      group: 'rich',
      render: () => button('hr', t(`${e}horizontalLine`), '―', () => chain().setHorizontalRule().run()),
    },
    { key: 'drawing', group: 'rich', render: () => button('drawing', t(`${e}createDrawing`), '✎', onCreateDrawing) },
    {
      key: 'equation',
      group: 'rich',
      render: () => button('equation', t(`${e}equationEditor`), '∑', () => void insertFormula(editor)),
    },
    ...(compact
      ? []
      : [
          {
            key: 'fullscreen',
            group: 'misc' as Group,
            side: 'right' as const,
            render: () => button('fullscreen', t(`${e}fullscreen`), '⤢', onFullscreen, fullscreen),
          },
        ]),
    {
      key: 'help',
      group: 'misc',
      side: 'right',
      render: () => button('help', t(`${e}help`), '?', () => setHelp(true)),
    },
    {
      key: 'bullets',
      group: 'paragraph',
      render: () => button('bullets', t(`${e}bulletedList`), '•', () => chain().toggleBulletList().run()),
    },
    {
      key: 'numbers',
      group: 'paragraph',
      render: () => button('numbers', t(`${e}numberedList`), '1.', () => chain().toggleOrderedList().run()),
    },
    {
      key: 'outdent',
      group: 'paragraph',
      render: () => button('outdent', t(`${e}outdent`), '⇤', () => chain().liftListItem('listItem').run()),
    },
    {
      key: 'indent',
      group: 'paragraph',
      render: () => button('indent', t(`${e}indent`), '⇥', () => chain().sinkListItem('listItem').run()),
    },
    {
      key: 'sub',
      group: 'text',
      render: () =>
        button('sub', t(`${e}subscript`), <span>x₂</span>, () => chain().toggleSubscript().run(), active.subscript),
    },
    {
      key: 'sup',
      group: 'text',
      render: () =>
        button(
          'sup',
          t(`${e}superscript`),
          <span>x²</span>,
          () => chain().toggleSuperscript().run(),
          active.superscript,
        ),
    },
    {
      key: 'quote',
      group: 'paragraph',
      render: () => button('quote', t(`${e}quote`), '❝', () => chain().toggleBlockquote().run()),
    },
    {
      key: 'color',
      group: 'text',
      render: () => (
        <Choice
          key="color"
          label={t(`${e}textColor`)}
          options={COLOURS.map((colour) => [colour, () => chain().setColor(colour).run()])}
        />
      ),
    },
    {
      key: 'background',
      group: 'text',
      render: () => (
        <Choice
          key="background"
          label={t(`${e}backgroundColor`)}
          options={COLOURS.map((colour) => [colour, () => chain().setBackgroundColor(colour).run()])}
        />
      ),
    },
    {
      key: 'table',
      group: 'rich',
      render: () =>
        button('table', t(`${e}table`), '▦', () =>
          chain().insertTable({ rows: 3, cols: 3, withHeaderRow: false }).run(),
        ),
    },
    {
      key: 'special',
      group: 'rich',
      render: () => (
        <Choice
          key="special"
          label={t(`${e}specialCharacters`)}
          options={SPECIAL_CHARACTERS.map((character) => [character, () => chain().insertContent(character).run()])}
        />
      ),
    },
    {
      key: 'undo',
      group: 'misc',
      side: 'right',
      render: () => button('undo', t(`${e}undo`), '↶', () => chain().undo().run(), false, !active.canUndo),
    },
    {
      key: 'redo',
      group: 'misc',
      side: 'right',
      render: () => button('redo', t(`${e}redo`), '↷', () => chain().redo().run(), false, !active.canRedo),
    },
  ];

  const groups: Group[] = ['text', 'paragraph', 'rich', 'misc'];
  return (
    <Box
      className="editor-toolbar"
      role="toolbar"
      data-layout={compact ? 'compact' : 'normal'}
      sx={{
        display: 'flex',
        flexWrap: 'wrap',
        alignItems: 'center',
        gap: 0.25,
        p: 0.5,
        borderBottom: 1,
        borderColor: 'divider',
        position: 'sticky',
        top: 0,
        bgcolor: '#fff',
        zIndex: 2,
      }}
    >
      {compact ? (
        groups.map((group) => (
          <CompactGroup key={group} label={t(`${e}${group}`)} items={items.filter((item) => item.group === group)} />
        ))
      ) : (
        <>
          {items.filter((item) => item.side !== 'right').map((item) => item.render())}
          <Box sx={{ flex: 1 }} />
          {items.filter((item) => item.side === 'right').map((item) => item.render())}
        </>
      )}
      <Dialog open={help} onClose={() => setHelp(false)}>
        <DialogTitle>{t(`${e}help`)}</DialogTitle>
        <DialogContent>{t(`${e}helpText`)}</DialogContent>
        <DialogActions>
          <Button onClick={() => setHelp(false)}>OK</Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
});

function CompactGroup({ label, items }: { label: string; items: Item[] }) {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  return (
    <>
      <Button size="small" onClick={(event) => setAnchor(event.currentTarget)}>
        {label} ▾
      </Button>
      <Menu anchorEl={anchor} open={anchor !== null} onClose={() => setAnchor(null)}>
        <Box sx={{ display: 'flex', flexWrap: 'wrap', maxWidth: 320, px: 1 }}>{items.map((item) => item.render())}</Box>
      </Menu>
    </>
  );
}
