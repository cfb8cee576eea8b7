// The drawing tool: an 800 × 485 canvas with pencil, shapes, text, eraser, grid, undo and redo.
// Saving exports the drawing as SVG cut to the box around everything drawn and hands it to the
// answer as a block of its own.

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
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
import {
  Canvas,
  Ellipse,
  FabricObject,
  IText,
  Line,
  Path,
  PencilBrush,
  Rect,
  Triangle,
  loadSVGFromString,
} from 'fabric';
import { useAppDispatch, useAppSelector } from '../../store';
import { drawingIconAppended, drawingSaved } from '../../store/answers';
import { answeredSet } from '../../store/questions';
import { drawingClosed, drawingModeSet } from '../../store/ui';
import { insertNewDrawing } from './drawingIcon';
import { onOpenDrawing } from '../../exam/openDrawing';

export const CANVAS_WIDTH = 800;
export const CANVAS_HEIGHT = 485;
export const COLOURS = [
  '#ffffff',
  '#B8B8B8',
  '#000000',
  '#B8255F',
  '#DB4035',
  '#FF9933',
  '#FAD000',
  '#7ECC49',
  '#299438',
  '#6ACCBC',
  '#14AAF5',
  '#884DFF',
  '#EB96EB',
  '#E05194',
  '#FF8D85',
  '#CCAC93',
];
export const LINE_WIDTHS = [2, 3, 4, 6, 8, 10, 12];
const GRID_STEP = 10;

type Tool = 'select' | 'pencil' | 'line' | 'arrow' | 'rectangle' | 'ellipse' | 'triangle' | 'text' | 'eraser';
const SHAPES: Tool[] = ['line', 'arrow', 'rectangle', 'ellipse', 'triangle'];

const isGrid = (object: FabricObject) => (object as FabricObject & { isGrid?: boolean }).isGrid === true;

function gridLines(): FabricObject[] {
  const lines: FabricObject[] = [];
  const style = { stroke: '#ccc', strokeWidth: 1, selectable: false, evented: false };
  for (let x = GRID_STEP; x < CANVAS_WIDTH; x += GRID_STEP) lines.push(new Line([x, 0, x, CANVAS_HEIGHT], style));
  for (let y = GRID_STEP; y < CANVAS_HEIGHT; y += GRID_STEP) lines.push(new Line([0, y, CANVAS_WIDTH, y], style));
  for (const line of lines) (line as FabricObject & { isGrid?: boolean }).isGrid = true;
  return lines;
}

function arrowPath(x1: number, y1: number, x2: number, y2: number): string {
  const angle = Math.atan2(y2 - y1, x2 - x1);
  const head = 12;
  const a = angle + Math.PI - Math.PI / 7;
  const b = angle + Math.PI + Math.PI / 7;
  return `M ${x1} ${y1} L ${x2} ${y2} M ${x2} ${y2} L ${x2 + head * Math.cos(a)} ${y2 + head * Math.sin(a)} M ${x2} ${y2} L ${x2 + head * Math.cos(b)} ${y2 + head * Math.sin(b)}`;
}

// The shape between the press and the pointer.
function shapeBetween(
  tool: Tool,
  x1: number,
  y1: number,
  x2: number,
  y2: number,
  style: { stroke: string; strokeWidth: number; fill: string },
): FabricObject {
  const left = Math.min(x1, x2);
  const top = Math.min(y1, y2);
  const width = Math.abs(x2 - x1);
  const height = Math.abs(y2 - y1);
  switch (tool) {
    case 'line':
      return new Line([x1, y1, x2, y2], style);
    case 'arrow':
      return new Path(arrowPath(x1, y1, x2, y2), { ...style, fill: '' });
    case 'rectangle':
      return new Rect({ left, top, width, height, ...style });
    case 'ellipse':
      return new Ellipse({ left, top, rx: width / 2, ry: height / 2, ...style });
    default:
      return new Triangle({ left, top, width, height, ...style });
  }
}

// The SVG of the drawing cut to the box around its objects (at least 1 × 1).
export function exportSvg(canvas: Canvas): string {
  const objects = canvas.getObjects().filter((object) => !isGrid(object));
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const object of objects) {
    const box = object.getBoundingRect();
    minX = Math.min(minX, box.left);
    minY = Math.min(minY, box.top);
    maxX = Math.max(maxX, box.left + box.width);
    maxY = Math.max(maxY, box.top + box.height);
  }
  if (!objects.length) [minX, minY, maxX, maxY] = [0, 0, 1, 1];
  const width = Math.max(1, maxX - minX);
  const height = Math.max(1, maxY - minY);
  const svg = new DOMParser().parseFromString(canvas.toSVG(), 'image/svg+xml').documentElement;
  svg.setAttribute('viewBox', `${minX} ${minY} ${width} ${height}`);
  svg.setAttribute('width', String(width));
  svg.setAttribute('height', String(height));
  return new XMLSerializer().serializeToString(svg);
}

export function DrawingTool() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const target = useAppSelector((state) => state.ui.drawing);
  const mode = useAppSelector((state) => state.ui.activeToolsScreens.secondary?.mode ?? 'FullScreen');
  const element = useRef<HTMLCanvasElement>(null);
  const canvasRef = useRef<Canvas | null>(null);
  const redo = useRef<FabricObject[]>([]);
  const [tool, setTool] = useState<Tool>('select');
  const [colour, setColour] = useState('#000');
  const [width, setWidth] = useState(2);
  const [fill, setFill] = useState(false);
  const [grid, setGrid] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [menu, setMenu] = useState<{ anchor: HTMLElement; kind: 'colour' | 'width' | 'shape' } | null>(null);
  // The canvas's handlers, made once with the canvas, draw with the last rendered style.
  const style = useRef({ colour, width, fill, tool });
  useLayoutEffect(() => {
    style.current = { colour, width, fill, tool };
  }, [colour, width, fill, tool]);

  useEffect(() => {
    if (!element.current) return;
    const canvas = new Canvas(element.current, {
      width: CANVAS_WIDTH,
      height: CANVAS_HEIGHT,
      backgroundColor: '#ffffff',
    });
    canvasRef.current = canvas;
    canvas.freeDrawingBrush = new PencilBrush(canvas);
    canvas.on('path:created', () => {
      redo.current = [];
    });
    let drawing: { x: number; y: number; shape: FabricObject | null } | null = null;
    canvas.on('mouse:down', (event) => {
      const { tool: current, colour: stroke } = style.current;
      const point = canvas.getScenePoint(event.e);
      if (current === 'eraser') {
        if (event.target && !isGrid(event.target)) canvas.remove(event.target);
        return;
      }
      if (current === 'text') {
        const text = new IText('Text', { left: point.x, top: point.y, fill: stroke, fontSize: 20 });
        canvas.add(text);
        canvas.setActiveObject(text);
        text.enterEditing();
        text.selectAll();
        redo.current = [];
        return;
      }
      if (SHAPES.includes(current)) drawing = { x: point.x, y: point.y, shape: null };
    });
    canvas.on('mouse:move', (event) => {
      if (!drawing) return;
      const { tool: current, colour: stroke, width: strokeWidth, fill: filled } = style.current;
      const point = canvas.getScenePoint(event.e);
      if (drawing.shape) canvas.remove(drawing.shape);
      drawing.shape = shapeBetween(current, drawing.x, drawing.y, point.x, point.y, {
        stroke,
        strokeWidth,
        fill: filled && current !== 'line' ? stroke : 'transparent',
      });
      drawing.shape.selectable = false;
      canvas.add(drawing.shape);
    });
    canvas.on('mouse:up', () => {
      if (drawing?.shape) {
        drawing.shape.selectable = true;
        drawing.shape.setCoords();
        redo.current = [];
      }
      drawing = null;
    });
    if (target?.svg) {
      void loadSVGFromString(target.svg).then(({ objects }) => {
        for (const object of objects) if (object) canvas.add(object as FabricObject);
        canvas.requestRenderAll();
      });
    }
    return () => {
      canvasRef.current = null;
      void canvas.dispose();
    };
  }, [target]);

  // The pencil draws free-hand; the other tools press and drag.
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    canvas.isDrawingMode = tool === 'pencil';
    canvas.selection = tool === 'select';
    if (canvas.freeDrawingBrush) {
      canvas.freeDrawingBrush.color = colour;
      canvas.freeDrawingBrush.width = width;
    }
    for (const object of canvas.getObjects()) if (!isGrid(object)) object.selectable = tool === 'select';
  }, [tool, colour, width]);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    for (const line of canvas.getObjects().filter(isGrid)) canvas.remove(line);
    if (grid) for (const line of gridLines()) canvas.insertAt(0, line);
    canvas.requestRenderAll();
  }, [grid]);

  const drawn = () => canvasRef.current?.getObjects().filter((object) => !isGrid(object)) ?? [];
  const undo = () => {
    const canvas = canvasRef.current;
    const last = drawn().at(-1);
    if (!canvas || !last) return;
    canvas.remove(last);
    redo.current.push(last);
  };
  const redoLast = () => {
    const canvas = canvasRef.current;
    const next = redo.current.pop();
    if (canvas && next) canvas.add(next);
  };
  const clear = () => {
    const canvas = canvasRef.current;
    if (canvas) for (const object of drawn()) canvas.remove(object);
    redo.current = [];
    setConfirmClear(false);
  };
  const save = () => {
    const canvas = canvasRef.current;
    if (!canvas || !target) return;
    setGrid(false);
    for (const line of canvas.getObjects().filter(isGrid)) canvas.remove(line);
    canvas.discardActiveObject();
    const svg = exportSvg(canvas);
    const isNew = target.svg === null;
    const { questionId, blockId } = target;
    dispatch(drawingSaved({ questionId, blockId, svg }));
    // The student may have moved to another question while the tool stood beside them.
    if (isNew && !insertNewDrawing(questionId, blockId)) {
      dispatch(drawingIconAppended({ questionId, blockId }));
      dispatch(answeredSet({ type: 'textual', questionId, answered: true }));
    }
    clear();
    dispatch(drawingClosed());
  };

  // The end of the exam saves the drawing on screen with the answers it hands in.
  const saveNow = useRef(save);
  useLayoutEffect(() => {
    saveNow.current = save;
  });
  useEffect(() => onOpenDrawing(() => saveNow.current()), []);

  if (!target) return null;
  const d = 'exam.drawing.';
  const toolButton = (name: Tool, label: string, symbol: string) => (
    <Tooltip title={label} key={name}>
      <IconButton
        size="small"
        aria-label={label}
        aria-pressed={tool === name}
        onClick={() => setTool(name)}
        sx={{ borderRadius: 1, bgcolor: tool === name ? 'action.selected' : undefined }}
      >
        {symbol}
      </IconButton>
    </Tooltip>
  );
  return (
    <Box id="drawing-tool" sx={{ p: 1, display: 'flex', flexDirection: 'column', gap: 1 }}>
      <Box role="toolbar" sx={{ display: 'flex', flexWrap: 'wrap', gap: 0.5, alignItems: 'center' }}>
        {toolButton('select', t(`${d}select`), '⬉')}
        {toolButton('pencil', t(`${d}pencil`), '✎')}
        {toolButton('line', t(`${d}line`), '╱')}
        {toolButton('arrow', t(`${d}arrow`), '➚')}
        <Button size="small" onClick={(event) => setMenu({ anchor: event.currentTarget, kind: 'shape' })}>
          {SHAPES.slice(2).includes(tool) ? t(`${d}${tool}`) : '□ ○ △'} ▾
        </Button>
        <Button size="small" aria-pressed={fill} onClick={() => setFill(!fill)}>
          {t(`${d}fill`)}: {fill ? '●' : '○'}
        </Button>
        <Button
          size="small"
          aria-label={t(`${d}color`)}
          onClick={(event) => setMenu({ anchor: event.currentTarget, kind: 'colour' })}
        >
          <Box component="span" sx={{ width: 16, height: 16, bgcolor: colour, border: 1, display: 'inline-block' }} />
        </Button>
        <Button
          size="small"
          aria-label={t(`${d}lineWidth`)}
          onClick={(event) => setMenu({ anchor: event.currentTarget, kind: 'width' })}
        >
          {width}px
        </Button>
        {toolButton('text', t(`${d}text`), 'T')}
        {toolButton('eraser', t(`${d}eraser`), '⌫')}
        <Button size="small" onClick={() => setConfirmClear(true)}>
          {t(`${d}clear`)}
        </Button>
        <Button size="small" aria-pressed={grid} onClick={() => setGrid(!grid)}>
          {t(`${d}grid`)}
        </Button>
        <Button size="small" onClick={undo}>
          {t(`${d}undo`)}
        </Button>
        <Button size="small" onClick={redoLast}>
          {t(`${d}redo`)}
        </Button>
        <Button
          size="small"
          onClick={() => dispatch(drawingModeSet(mode === 'FullScreen' ? 'SplitScreen' : 'FullScreen'))}
        >
          {mode === 'FullScreen' ? t(`${d}splitScreen`) : t(`${d}fullScreen`)}
        </Button>
        <Button size="small" variant="contained" onClick={save}>
          {t(`${d}save`)}
        </Button>
      </Box>
      <Box sx={{ overflow: 'auto', border: 1, borderColor: 'divider', alignSelf: 'flex-start' }}>
        <canvas ref={element} width={CANVAS_WIDTH} height={CANVAS_HEIGHT} />
      </Box>
      <Menu anchorEl={menu?.anchor} open={menu !== null} onClose={() => setMenu(null)}>
        {menu?.kind === 'colour' &&
          COLOURS.map((value) => (
            <MenuItem key={value} aria-label={value} onClick={() => (setColour(value), setMenu(null))}>
              <Box component="span" sx={{ width: 16, height: 16, bgcolor: value, border: 1, mr: 1 }} /> {value}
            </MenuItem>
          ))}
        {menu?.kind === 'width' &&
          LINE_WIDTHS.map((value) => (
            <MenuItem key={value} onClick={() => (setWidth(value), setMenu(null))}>
              {value}px
            </MenuItem>
          ))}
        {menu?.kind === 'shape' &&
          (['rectangle', 'ellipse', 'triangle'] as Tool[]).map((shape) => (
            <MenuItem key={shape} onClick={() => (setTool(shape), setMenu(null))}>
              {t(`${d}${shape}`)}
            </MenuItem>
          ))}
      </Menu>
      <Dialog open={confirmClear} aria-labelledby="clear-drawing-title">
        <DialogTitle id="clear-drawing-title">{t(`${d}clearTitle`)}</DialogTitle>
        <DialogContent>{t(`${d}clearConfirm`)}</DialogContent>
        <DialogActions>
          <Button onClick={() => setConfirmClear(false)}>{t(`${d}cancel`)}</Button>
          <Button variant="contained" onClick={clear}>
            {t(`${d}confirm`)}
          </Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}
