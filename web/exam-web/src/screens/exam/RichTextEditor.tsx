// The answer editor of a textual question: rich text with our own toolbar, formulas, drawings
// and a word counter that keeps the question's word limit.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Box, Button, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { EditorContent, useEditor, useEditorState, type Editor, type JSONContent } from '@tiptap/react';
import { Fragment, Slice, type Node as PmNode } from '@tiptap/pm/model';
import { sanitizeHtml, sanitizeSvg } from '../../exam/sanitize';
import { enforcesHardLimit, isOverSoftLimit, limitLabel, truncateToLimit, type LimitState } from '../../exam/wordLimit';
import { drawingBlockId, onNewDrawing } from './drawingIcon';
import { cleanPastedFormulas } from './mathField';
import { EditorToolbar } from './EditorToolbar';
import { answerText, hardLimitSet } from './wordLimitGuard';
import { answerEditorExtensions } from './editorExtensions';
import { answerDrawings, answerHtml, answerWordCount } from './answerReport';
import { useSpellChecker } from './accessibility/spellChecker';
import { SpellCheckSymbol } from './accessibility/SpellCheckSymbol';
import { useAppSelector } from '../../store';

// How long a refused key shows the counter in its error state.
export const LIMIT_ERROR_MS = 3_000;
const TAB_TEXT = '    ';

export interface EditorChange {
  html: string;
  wordCount: number;
  // Drawings whose icons the text holds, by block id.
  drawings: number[];
}

export interface RichTextEditorProps {
  questionId: string;
  initialHtml: string;
  limit: number;
  limitValue: number;
  rightToLeft: boolean;
  compact: boolean;
  drawings: Record<number, string>;
  onChange: (change: EditorChange) => void;
  onFocusChange: (focused: boolean) => void;
  onCreateDrawing: () => void;
  onEditDrawing: (blockId: number) => void;
}

function drawingIcons(doc: PmNode): PmNode[] {
  const icons: PmNode[] = [];
  doc.descendants((node) => {
    if (node.type.name === 'drawingIcon') icons.push(node);
  });
  return icons;
}

// What a change that leaves the text over the hard limit is cut back to: the first words as
// plain text, followed by every drawing of the answer.
function cutBack(doc: PmNode, limitValue: number): JSONContent {
  const text = truncateToLimit(answerText(doc), limitValue);
  const content: JSONContent[] = [
    ...(text ? [{ type: 'text', text }] : []),
    ...drawingIcons(doc).map((icon) => icon.toJSON() as JSONContent),
  ];
  return { type: 'doc', content: [{ type: 'paragraph', content }] };
}

function drawingsOf(doc: PmNode, questionId: string): number[] {
  return answerDrawings(doc)
    .map((svgId) => drawingBlockId(svgId, questionId))
    .filter((id) => id !== null);
}

// Pasted pictures are dropped unless they are drawing icons the text does not hold yet.
function keepNewDrawingIcons(slice: Slice, present: Set<string>): Slice {
  const filter = (fragment: Fragment): Fragment => {
    const kept: PmNode[] = [];
    fragment.forEach((node) => {
      if (node.type.name === 'drawingIcon' && present.has(node.attrs.svgId)) return;
      kept.push(node.isLeaf ? node : node.copy(filter(node.content)));
    });
    return Fragment.fromArray(kept);
  };
  return new Slice(filter(slice.content), slice.openStart, slice.openEnd);
}

// Moves the focus to the control after the editor, or before it with Shift.
function leaveEditor(editor: HTMLElement, backwards: boolean) {
  const focusable = [
    ...document.querySelectorAll<HTMLElement>(
      'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])',
    ),
  ].filter(
    (element) => !editor.contains(element) && element.offsetParent !== null && !element.hasAttribute('disabled'),
  );
  const after = (element: HTMLElement) =>
    (editor.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const target = backwards ? focusable.filter((element) => !after(element)).at(-1) : focusable.find(after);
  if (target) target.focus();
  else editor.blur();
}

// The word counter: it follows the text itself, so a key that adds no word renders nothing.
function WordCounter({
  editor,
  limit,
  limitValue,
  refused,
}: {
  editor: Editor;
  limit: number;
  limitValue: number;
  refused: boolean;
}) {
  const { t } = useTranslation();
  const count = useEditorState({ editor, selector: ({ editor: current }) => answerWordCount(current.state.doc) });
  const state: LimitState = refused ? 'error' : isOverSoftLimit(count, limit, limitValue) ? 'warning' : 'normal';
  return (
    <Typography
      className="word-counter"
      data-state={state}
      sx={{
        fontSize: 13,
        color: state === 'error' ? 'error.main' : state === 'warning' ? 'warning.main' : 'text.secondary',
      }}
    >
      {limitLabel(count, limit, limitValue, t)}
    </Typography>
  );
}

export function RichTextEditor(props: RichTextEditorProps) {
  const { t } = useTranslation();
  const { questionId, limit, limitValue } = props;
  const [refused, setRefused] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const [hovered, setHovered] = useState<{ blockId: number; top: number; left: number } | null>(null);
  const [selectedDrawing, setSelectedDrawing] = useState<number | null>(null);
  // The editor's handlers are made once, with the editor; they read the last rendered values.
  const latest = useRef(props);
  const fullscreenRef = useRef(fullscreen);
  useLayoutEffect(() => {
    latest.current = props;
    fullscreenRef.current = fullscreen;
  });
  const hard = enforcesHardLimit(limit);
  // The toolbar's own props stay the same while the text changes, so it does not render again.
  const toggleFullscreen = useCallback(() => setFullscreen((shown) => !shown), []);
  const createDrawing = useCallback(() => latest.current.onCreateDrawing(), []);

  // A refusal shows the limit's error until LIMIT_ERROR_MS after the last one.
  const [refusals, setRefusals] = useState(0);
  const refuse = useCallback(() => {
    setRefused(true);
    setRefusals((count) => count + 1);
  }, []);
  useEffect(() => {
    if (refusals === 0) return;
    const timer = setTimeout(() => setRefused(false), LIMIT_ERROR_MS);
    return () => clearTimeout(timer);
  }, [refusals]);

  const extensions = useMemo(() => answerEditorExtensions(refuse), [refuse]);
  const editor = useEditor({
    extensions,
    content: sanitizeHtml(props.initialHtml),
    editorProps: {
      attributes: {
        class: 'answer-editor',
        spellcheck: 'false',
        dir: props.rightToLeft ? 'rtl' : 'ltr',
        'aria-label': 'answer',
      },
      transformPastedHTML: (html) => sanitizeHtml(cleanPastedFormulas(html)),
      transformPasted: (slice, view) => {
        const present = new Set<string>();
        view.state.doc.descendants((node) => {
          if (node.type.name === 'drawingIcon') present.add(node.attrs.svgId);
        });
        return keepNewDrawingIcons(slice, present);
      },
      handleKeyDown: (view, event) => {
        if (event.key === 'Escape') {
          if (fullscreenRef.current) setFullscreen(false);
          else leaveEditor(view.dom as HTMLElement, event.shiftKey);
          return true;
        }
        if (event.key === 'Tab' && !event.shiftKey) {
          view.dispatch(view.state.tr.insertText(TAB_TEXT));
          return true;
        }
        return false;
      },
    },
    // The counter counts for itself; the answer's report costs the blocks the change touched.
    onUpdate: ({ editor }) => {
      const words = answerWordCount(editor.state.doc);
      if (hard && words > limitValue) {
        // The guard refuses every change that raises the count above the limit, so only an answer
        // that came over it gets here: it is cut back to its first words as plain text, drawings kept.
        editor.commands.blur();
        editor.commands.setContent(cutBack(editor.state.doc, limitValue));
        return;
      }
      latest.current.onChange({
        html: editor.isEmpty ? '' : answerHtml(editor.state.doc),
        wordCount: words,
        drawings: drawingsOf(editor.state.doc, questionId),
      });
    },
    onSelectionUpdate: ({ editor }) => {
      const node = (editor.state.selection as { node?: PmNode }).node;
      setSelectedDrawing(node?.type.name === 'drawingIcon' ? drawingBlockId(node.attrs.svgId, questionId) : null);
    },
    onFocus: () => latest.current.onFocusChange(true),
    onBlur: () => latest.current.onFocusChange(false),
  });

  // The guard judges every change by the current hard limit.
  useEffect(() => {
    if (editor && !editor.isDestroyed) editor.view.dispatch(hardLimitSet(editor.state, hard ? limitValue : null));
  }, [editor, hard, limitValue]);

  // A new drawing saved by the drawing tool goes in at the caret.
  useEffect(() => {
    if (!editor) return;
    return onNewDrawing(questionId, (svgId) => {
      editor.chain().focus().insertContent({ type: 'drawingIcon', attrs: { svgId } }).run();
    });
  }, [editor, questionId]);

  // The spell checker runs only when the exam allows it and its service's script could be loaded.
  const spellcheckAllowed = useAppSelector((state) => !!state.exam.examDetailsSettings?.spellcheckAllowed);
  useSpellChecker(editor?.view.dom, spellcheckAllowed);

  // A split screen asks for the compact toolbar, and full screen is left.
  const [wasCompact, setWasCompact] = useState(props.compact);
  if (props.compact !== wasCompact) {
    setWasCompact(props.compact);
    if (props.compact) setFullscreen(false);
  }

  const hoverSvg = hovered ? props.drawings[hovered.blockId] : undefined;
  return (
    <Box
      className="answer-editor-frame"
      data-fullscreen={fullscreen}
      sx={{
        border: 1,
        borderColor: 'divider',
        borderRadius: 1,
        bgcolor: '#fff',
        position: fullscreen ? 'fixed' : 'relative',
        inset: fullscreen ? 0 : undefined,
        zIndex: fullscreen ? 1200 : undefined,
        display: 'flex',
        flexDirection: 'column',
        '& .answer-editor': { minHeight: 200, p: 2, outline: 'none' },
        '& img.drawing-icon': { width: 20, height: 20, cursor: 'pointer', verticalAlign: 'middle' },
        '& .ProseMirror-selectednode': { outline: '2px solid #1f4e8c' },
        '& table': { borderCollapse: 'collapse' },
        '& td, & th': { border: '1px solid #999', minWidth: 40, p: 0.5 },
      }}
      onMouseOver={(event) => {
        const target = event.target as HTMLElement;
        if (target.matches('img.drawing-icon')) {
          const blockId = drawingBlockId(target.getAttribute('svg-id'), questionId);
          const frame = (event.currentTarget as HTMLElement).getBoundingClientRect();
          const box = target.getBoundingClientRect();
          if (blockId !== null) setHovered({ blockId, top: box.bottom - frame.top, left: box.right - frame.left });
        } else if (hovered) setHovered(null);
      }}
    >
      {editor && (
        <EditorToolbar
          editor={editor}
          compact={props.compact}
          fullscreen={fullscreen}
          onFullscreen={toggleFullscreen}
          onCreateDrawing={createDrawing}
        />
      )}
      {selectedDrawing !== null && (
        <Box
          className="drawing-actions"
          sx={{ display: 'flex', gap: 1, px: 2, py: 0.5, bgcolor: 'background.default' }}
        >
          <Button size="small" onClick={() => props.onEditDrawing(selectedDrawing)}>
            {t('exam.editor.edit')}
          </Button>
          <Button size="small" color="error" onClick={() => editor?.chain().focus().deleteSelection().run()}>
            {t('exam.editor.remove')}
          </Button>
        </Box>
      )}
      <Box sx={{ flex: 1, overflow: 'auto' }}>
        <EditorContent editor={editor} />
      </Box>
      <Box sx={{ borderTop: 1, borderColor: 'divider', px: 2, py: 0.5, display: 'flex', alignItems: 'center', gap: 1 }}>
        {spellcheckAllowed && <SpellCheckSymbol />}
        {editor && <WordCounter editor={editor} limit={limit} limitValue={limitValue} refused={refused} />}
      </Box>
      {hovered && hoverSvg && (
        <Box
          className="drawing-preview exam-content"
          sx={{
            position: 'absolute',
            top: hovered.top,
            left: hovered.left,
            zIndex: 10,
            bgcolor: '#fff',
            border: 1,
            borderColor: 'divider',
            maxWidth: 320,
            '& svg': { maxWidth: '100%', height: 'auto' },
          }}
          dangerouslySetInnerHTML={{ __html: sanitizeSvg(hoverSvg) }}
        />
      )}
    </Box>
  );
}
